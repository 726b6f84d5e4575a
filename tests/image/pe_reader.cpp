// PE/COFF as the Microsoft PE format documentation lays it out. Only what the
// image test looks at is read; anything malformed is an error, not a guess.
#include "image/pe_reader.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace {

// Bounds-checked little-endian reads; the first read out of range clears
// `ok` and every later one yields zero.
struct cursor {
    // Held by reference, so the vector must outlive the cursor and must not change while parsing.
    const std::vector<unsigned char> &bytes;
    bool ok = true;

    // Once ok is false this refuses good ranges too, so callers can do a series of reads and test
    // ok once at the end. Positions are 64 bits wide so that sums of 32-bit values from the file
    // do not wrap round to a small, valid-looking offset.
    bool has(uint64_t at, uint64_t size) {
        if (at + size > bytes.size())
            ok = false;
        return ok;
    }
    uint32_t u8(uint64_t at) { return has(at, 1) ? bytes[at] : 0; }
    uint32_t u16(uint64_t at) { return has(at, 2) ? bytes[at] | bytes[at + 1] << 8 : 0; }
    uint32_t u32(uint64_t at) { return has(at, 4) ? u16(at) | u16(at + 2) << 16 : 0; }
    uint64_t u64(uint64_t at) { return has(at, 8) ? u32(at) | uint64_t(u32(at + 4)) << 32 : 0; }
    // Accepts at most limit characters before the NUL: with 256, the 257th character makes it
    // fail. Running off the end of the file fails too, and the text read so far is returned in
    // both cases, so ok decides whether it counts.
    std::string c_string(uint64_t at, size_t limit) {
        std::string s;
        for (;; at++) {
            if (!has(at, 1) || s.size() > limit) {
                ok = false;
                return s;
            }
            if (!bytes[at])
                return s;
            s += char(bytes[at]);
        }
    }
};

const uint32_t file_header_size = 20;
const uint32_t section_header_size = 40;
const uint32_t symbol_size = 18;

// Fills the header fields, the directories, the sections and, on request, the symbols. Every false
// return leaves a message in error.
bool parse_headers(pe_image &image, cursor &in, std::string &error, bool symbols) {
    if (in.u16(0) != 0x5a4d) {
        error = "no MZ signature";
        return false;
    }
    image.pe_offset = in.u32(0x3c);
    if (in.u32(image.pe_offset) != 0x00004550 || !in.ok) {
        error = "no PE signature at e_lfanew";
        return false;
    }
    uint64_t file_header = image.pe_offset + 4;
    image.machine = in.u16(file_header);
    uint32_t section_count = in.u16(file_header + 2);
    uint32_t symbol_table = in.u32(file_header + 8);
    uint32_t symbol_count = in.u32(file_header + 12);
    uint32_t optional_size = in.u16(file_header + 16);
    image.characteristics = in.u16(file_header + 18);

    uint64_t optional = file_header + file_header_size;
    image.magic = in.u16(optional);
    // Tested before the magic number is judged, because a read past the end yields zero and a
    // truncated file would be reported as having an unknown magic.
    if (!in.ok) {
        error = "headers run past the end of the file";
        return false;
    }
    // PE32+ has no BaseOfData and 64-bit stack and heap sizes, which moves
    // the data directories 16 bytes on.
    bool plus = image.magic == 0x20b;
    if (!plus && image.magic != 0x10b) {
        error = "unknown optional header magic";
        return false;
    }
    image.entry_point = in.u32(optional + 16);
    // Bytes 24 to 31 hold either BaseOfData and a 4-byte base or one 8-byte base. The fields from
    // 32 up to the stack sizes at 72 therefore have the same offsets in both formats.
    image.image_base = plus ? in.u64(optional + 24) : in.u32(optional + 28);
    image.section_alignment = in.u32(optional + 32);
    image.size_of_image = in.u32(optional + 56);
    image.size_of_headers = in.u32(optional + 60);
    image.checksum_offset = uint32_t(optional + 64);
    image.checksum = in.u32(optional + 64);
    image.subsystem = in.u16(optional + 68);
    // Four stack and heap sizes start at 72 and a 4-byte field follows them: 72 + 4 * 4 + 4 is 92,
    // and with 8-byte sizes 72 + 4 * 8 + 4 is 108.
    uint64_t rva_count_at = optional + (plus ? 108 : 92);
    uint32_t directory_count = in.u32(rva_count_at);
    // Sixteen directories in PE32+ need 108 + 4 + 128 = 240 bytes of optional header. As
    // optional_size is a 16-bit value, this also bounds the loop below: a count such as 0xffffffff
    // is refused before anything is stored.
    if (rva_count_at + 4 + uint64_t(directory_count) * 8 > optional + optional_size) {
        error = "data directories overrun the optional header";
        return false;
    }
    for (uint32_t i = 0; i < directory_count; i++)
        image.directories.push_back(
            {in.u32(rva_count_at + 4 + i * 8), in.u32(rva_count_at + 8 + i * 8)});

    // The string table follows the last symbol record directly. Its first four bytes are its own
    // length and offsets count from there, so the first name is at offset 4.
    uint64_t strings = uint64_t(symbol_table) + uint64_t(symbol_count) * symbol_size;
    // Long names, of sections and of symbols, sit in the string table behind
    // the symbols: a section name "/n" and a symbol name whose first four
    // bytes are zero point into it.
    auto long_name = [&](uint64_t offset) { return in.c_string(strings + offset, 4096); };

    // The section headers follow the optional header at its declared size, not at the end of the
    // fields read above.
    uint64_t headers = optional + optional_size;
    for (uint32_t i = 0; i < section_count; i++) {
        uint64_t at = headers + i * section_header_size;
        pe_section s;
        if (in.has(at, 8))
            s.name.assign((const char *)&image.bytes[at], 8);
        // A name of exactly eight characters has no NUL, so all eight bytes are taken and then cut
        // at the first NUL if there is one.
        s.name.resize(s.name.find('\0') == std::string::npos ? s.name.size() : s.name.find('\0'));
        // "/4" is replaced by the string at offset 4. With no symbol table there is no string
        // table to look in, and the short form stays.
        if (s.name.size() > 1 && s.name[0] == '/' && symbol_table)
            s.name = long_name(strtoul(s.name.c_str() + 1, nullptr, 10));
        s.virtual_size = in.u32(at + 8);
        s.virtual_address = in.u32(at + 12);
        s.raw_size = in.u32(at + 16);
        s.raw_offset = in.u32(at + 20);
        s.characteristics = in.u32(at + 36);
        // Later code relies on this: an offset that pe_file_offset derives from a section is sure
        // to lie inside the file. A section without file data passes with size 0.
        if (!in.has(s.raw_offset, s.raw_size)) {
            error = "section " + s.name + " lies past the end of the file";
            return false;
        }
        image.sections.push_back(s);
    }

    if (symbol_table && symbols) {
        for (uint32_t i = 0; i < symbol_count; i++) {
            uint64_t at = symbol_table + uint64_t(i) * symbol_size;
            pe_symbol sym;
            // Four zero bytes mean that the next four are a string table offset. Otherwise the
            // name is in place, and c_str() ends it at its first NUL or after eight characters.
            if (in.u32(at) == 0)
                sym.name = long_name(in.u32(at + 4));
            else if (in.has(at, 8))
                sym.name = std::string((const char *)&image.bytes[at], 8).c_str();
            sym.value = in.u32(at + 8);
            // The number is signed: 0xffff becomes -1, an absolute symbol, and not section 65535.
            sym.section = int16_t(in.u16(at + 12));
            sym.storage_class = uint8_t(in.u8(at + 16));
            image.symbols.push_back(sym);
            // Auxiliary records are counted in symbol_count but have another layout, so they must
            // not be read as symbols. With one of them behind symbol 4, i becomes 5 here and 6 by
            // the loop's own step.
            i += in.u8(at + 17); // auxiliary records
        }
    }
    if (!in.ok)
        error = "headers or symbol table run past the end of the file";
    return in.ok;
}

bool parse_imports(pe_image &image, cursor &in, std::string &error) {
    // An image without this directory is valid and just has no imports.
    if (image.directories.size() <= PE_DIRECTORY_IMPORT ||
        !image.directories[PE_DIRECTORY_IMPORT].rva)
        return true;
    // An address without file data clears ok and gives 0, so the callers below need to look only
    // at ok.
    auto offset = [&](uint32_t rva) -> uint64_t {
        auto at = pe_file_offset(image, rva);
        if (!at)
            in.ok = false;
        return at.value_or(0);
    };
    uint32_t descriptor = image.directories[PE_DIRECTORY_IMPORT].rva;
    for (;; descriptor += 20) {
        uint64_t at = offset(descriptor);
        uint32_t lookup = in.u32(at), name = in.u32(at + 12), thunks = in.u32(at + 16);
        // The list has no count; a descriptor with these three fields zero ends it. A failed read
        // leaves the loop here too, and the result is reported after it.
        if (!in.ok || (!lookup && !name && !thunks))
            break;
        pe_import dll;
        dll.dll = in.c_string(offset(name), 256);
        dll.thunks_rva = thunks;
        bool plus = image.magic == 0x20b;
        uint32_t entry_size = plus ? 8 : 4;
        // The top bit of an entry tells an import by number from one by name, and entries are as
        // wide as the image's addresses.
        uint64_t ordinal_flag = plus ? 1ull << 63 : 1ull << 31;
        // The lookup table may be absent; the address table then holds the same entries as long as
        // the image is only a file.
        for (uint32_t entry = lookup ? lookup : thunks; in.ok; entry += entry_size) {
            uint64_t value = plus ? in.u64(offset(entry)) : in.u32(offset(entry));
            if (!value)
                break;
            // The ordinal is in the low 16 bits, so 0x8000000000000011 becomes "#17". A named
            // entry points to a 2-byte hint, which is stepped over.
            if (value & ordinal_flag)
                dll.functions.push_back("#" + std::to_string(value & 0xffff));
            else // hint, then the name
                dll.functions.push_back(in.c_string(offset(uint32_t(value) + 2), 4096));
        }
        image.imports.push_back(dll);
    }
    if (!in.ok)
        error = "import directory runs out of the image";
    return in.ok;
}

// Walks exactly three levels, type, name and language, without recursion, so a tree that points
// back into itself cannot keep it going. A data entry on an upper level or a directory below the
// language is an error.
bool parse_resources(pe_image &image, cursor &in, std::string &error) {
    if (image.directories.size() <= PE_DIRECTORY_RESOURCE ||
        !image.directories[PE_DIRECTORY_RESOURCE].rva)
        return true;
    auto root_at = pe_file_offset(image, image.directories[PE_DIRECTORY_RESOURCE].rva);
    if (!root_at) {
        error = "resource directory outside the sections";
        return false;
    }
    uint64_t root = *root_at;
    // Offsets inside the tree are relative to its root; the high bit of an
    // entry's name says it is a string, of its target that it is a directory.
    auto entry_name = [&](uint32_t raw, uint32_t &id, std::u16string &name) {
        id = raw;
        name.clear();
        // A string name is a 16-bit length followed by that many UTF-16 units. The ID then becomes
        // 0xffffffff, so it does not match a numeric ID looked for by a caller.
        if (raw & 0x80000000) {
            uint64_t at = root + (raw & 0x7fffffff);
            uint32_t length = in.u16(at);
            for (uint32_t i = 0; i < length && in.ok; i++)
                name += char16_t(in.u16(at + 2 + 2 * i));
            id = 0xffffffff;
        }
    };
    auto entries = [&](uint64_t directory, auto &&visit) {
        // Entries with string names and entries with IDs are counted separately but stand in one
        // array behind the 16-byte directory header.
        uint32_t count = in.u16(directory + 12) + in.u16(directory + 14);
        for (uint32_t i = 0; i < count && in.ok; i++) {
            uint64_t entry = directory + 16 + 8 * i;
            visit(in.u32(entry), in.u32(entry + 4));
        }
    };
    const uint32_t subdirectory = 0x80000000;
    entries(root, [&](uint32_t type_raw, uint32_t type_target) {
        // One record serves the whole subtree: the outer levels set type and name, and each
        // language stores a copy. This is why entry_name clears the string, or a numeric entry
        // would keep its predecessor's name.
        pe_resource leaf;
        entry_name(type_raw, leaf.type, leaf.type_string);
        if (!(type_target & subdirectory)) {
            in.ok = false;
            return;
        }
        entries(root + (type_target & ~subdirectory), [&](uint32_t name_raw, uint32_t name_target) {
            entry_name(name_raw, leaf.name, leaf.name_string);
            if (!(name_target & subdirectory)) {
                in.ok = false;
                return;
            }
            entries(root + (name_target & ~subdirectory), [&](uint32_t language, uint32_t data) {
                if (data & subdirectory) {
                    in.ok = false;
                    return;
                }
                leaf.language = language;
                uint64_t at = root + data;
                // Unlike the offsets in the tree, this is an address in the image, to be read with
                // pe_read.
                leaf.data_rva = in.u32(at);
                leaf.data_size = in.u32(at + 4);
                leaf.code_page = in.u32(at + 8);
                image.resources.push_back(leaf);
            });
        });
    });
    if (!in.ok)
        error = "resource tree is malformed or runs out of the file";
    return in.ok;
}

} // namespace

// The headers must come first, since the other two steps need the directories and the sections to
// turn addresses into file offsets. The steps append to the image's lists without clearing them,
// so it should arrive with those empty.
bool parse_pe_image(pe_image &image, std::string &error, bool symbols) {
    cursor in{image.bytes};
    return parse_headers(image, in, error, symbols) && parse_imports(image, in, error) &&
           parse_resources(image, in, error);
}

bool read_pe_image(const std::string &path, pe_image &image, std::string &error, bool symbols) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    // Read in one piece where the size is known, in chunks after that.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        image.bytes.resize(size_t(st.st_size));
        // The second resize drops what fread did not deliver, so no zero bytes are left at the end
        // as if they were file content.
        image.bytes.resize(fread(image.bytes.data(), 1, image.bytes.size(), f));
    }
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        image.bytes.insert(image.bytes.end(), chunk, chunk + n);
    fclose(f);
    return parse_pe_image(image, error, symbols);
}

std::optional<uint32_t> pe_file_offset(const pe_image &image, uint32_t rva) {
    for (const pe_section &s : image.sections) {
        // The first comparison keeps the subtraction from wrapping. Testing against raw_size
        // leaves out the zero-filled tail of a section, which has no bytes in the file. With a
        // section at 0x2000 stored at 0x600, address 0x2010 gives 0x610.
        if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size)
            return s.raw_offset + (rva - s.virtual_address);
    }
    return std::nullopt;
}

std::optional<std::vector<unsigned char>> pe_read(const pe_image &image, uint32_t rva,
                                                  uint32_t size) {
    auto first = pe_file_offset(image, rva);
    auto last = size ? pe_file_offset(image, rva + size - 1) : first;
    // Both ends must be in the file and as far apart there as in memory, which refuses a range
    // that leaves its section for one stored elsewhere. A size of zero gives an empty vector if
    // the address itself is valid.
    if (!first || !last || *last - *first != (size ? size - 1 : 0))
        return std::nullopt;
    return std::vector<unsigned char>(image.bytes.begin() + *first,
                                      image.bytes.begin() + *first + size);
}

// The 16-bit words of the file summed with end-around carry, the bytes of
// the checksum field read as zero, plus the file length.
uint32_t pe_checksum(const pe_image &image) {
    const std::vector<unsigned char> &b = image.bytes;
    // Reading past the end gives zero, which pads a file of odd length to a full word.
    auto byte = [&](size_t i) -> uint32_t {
        bool in_field = i >= image.checksum_offset && i < image.checksum_offset + 4;
        return i < b.size() && !in_field ? b[i] : 0;
    };
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        sum += byte(i) | byte(i + 1) << 8;
        // Adds the carry back in at each step: 0xffff + 0x0002 is 0x10001, which folds to 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum + uint32_t(b.size());
}

// Returns the first symbol of that name, or null. The pointer leads into image.symbols and is good
// only while that vector is unchanged.
const pe_symbol *pe_find_symbol(const pe_image &image, const std::string &name) {
    for (const pe_symbol &sym : image.symbols) {
        if (sym.name == name)
            return &sym;
    }
    return nullptr;
}
