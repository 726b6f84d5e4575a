// A small reader of PE images, enough to inspect the Windows build of dorix
// on the build host: headers, sections, data directories, imports, the
// resource tree and the COFF symbol table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pe_section {
    std::string name;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;
    uint32_t characteristics = 0; // IMAGE_SCN_* flags
};

struct pe_data_directory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// One DLL of the import directory and the functions taken from it; a
// function imported by ordinal is listed as "#" and its number.
struct pe_import {
    std::string dll;
    std::vector<std::string> functions;
    uint32_t thunks_rva = 0; // the import address table, one entry per function
};

// A leaf of the resource tree: type -> name -> language -> data. Entries
// named by a string rather than an ID keep the string and have ID 0xffffffff.
struct pe_resource {
    uint32_t type = 0;
    uint32_t name = 0;
    uint32_t language = 0;
    std::u16string type_string, name_string;
    uint32_t data_rva = 0;
    uint32_t data_size = 0;
    uint32_t code_page = 0;
};

struct pe_symbol {
    std::string name;
    uint32_t value = 0;
    int16_t section = 0; // 1-based; 0 undefined, negative absolute or debug
    uint8_t storage_class = 0;
};

struct pe_image {
    std::vector<unsigned char> bytes;
    uint32_t pe_offset = 0; // e_lfanew
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint32_t entry_point = 0;
    uint64_t image_base = 0;
    uint32_t section_alignment = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint16_t subsystem = 0;
    uint32_t checksum = 0;
    uint32_t checksum_offset = 0; // file offset of the checksum field
    std::vector<pe_data_directory> directories;
    std::vector<pe_section> sections;
    std::vector<pe_import> imports;
    std::vector<pe_resource> resources;
    std::vector<pe_symbol> symbols;
};

enum {
    PE_DIRECTORY_IMPORT = 1,
    PE_DIRECTORY_RESOURCE = 2,
    PE_DIRECTORY_BASE_RELOCATION = 5,
    PE_DIRECTORY_TLS = 9,
};

// Reads and parses the image; on failure returns false with the reason in
// `error`. Every offset in the file is checked against its size. The COFF
// symbol table, which running an image does not need, is read only when
// `symbols` says so.
bool read_pe_image(const std::string &path, pe_image &image, std::string &error,
                   bool symbols = true);
bool parse_pe_image(pe_image &image, std::string &error, bool symbols = true);

// The file offset of an address in the image, when a section's raw data
// holds it.
std::optional<uint32_t> pe_file_offset(const pe_image &image, uint32_t rva);

// The bytes at [rva, rva + size), or nothing when they are not all in the file.
std::optional<std::vector<unsigned char>> pe_read(const pe_image &image, uint32_t rva,
                                                  uint32_t size);

// The image checksum of the file as it stands, its own field counted as zero.
uint32_t pe_checksum(const pe_image &image);

const pe_symbol *pe_find_symbol(const pe_image &image, const std::string &name);
