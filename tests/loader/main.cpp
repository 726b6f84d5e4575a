// pe_loader [--elsewhere] IMAGE [ARGS...] (or dorix_image [ARGS...], built with the image's
// path): runs a PE32+ x86-64 console image over the
// platform layer, as Windows would start it, and exits with its exit code.
// Test equipment, written from the PE/COFF format's documentation: the
// image is checked whole before anything of it runs, mapped with its
// headers at its preferred base (or elsewhere, its base relocations
// applied), its imports bound by name, each section given its protection,
// its thread-local data set up and its TLS callbacks run, then its entry
// point is called on this thread.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/pe_reader.h"
#include "loader/loader.h"
#include "ntdll/ntdll.h"

namespace {

// A load that cannot go on: the reason on the standard error stream, and an
// exit code that no run of the image gives by itself.
constexpr int refused_exit_code = 127;

[[noreturn]] void refuse(const std::string &image, const std::string &why) {
    fprintf(stderr, "pe_loader: %s: %s\n", image.c_str(), why.c_str());
    exit(refused_exit_code);
}

constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t magic_pe32_plus = 0x20b;
constexpr uint16_t file_executable_image = 0x0002;
constexpr uint16_t file_dll = 0x2000;
constexpr uint16_t subsystem_console = 3;
constexpr uint32_t scn_uninitialized_data = 0x00000080;
constexpr uint32_t scn_execute = 0x20000000;
constexpr uint32_t scn_read = 0x40000000;
constexpr uint32_t scn_write = 0x80000000;

const size_t page_size = (size_t)sysconf(_SC_PAGESIZE);
bool elsewhere = false; // not at the image's preferred base

// Whether [rva, rva + size) lies in the image's mapping.
bool in_image(const pe_image &pe, uint64_t rva, uint64_t size) {
    return rva <= pe.size_of_image && size <= pe.size_of_image - rva;
}

// Everything that mapping and running will rely on, checked before either:
// an image that fails here has nothing of it executed.
std::string check_image(const pe_image &pe) {
    if (pe.machine != machine_amd64) {
        char machine[8];
        snprintf(machine, sizeof machine, "%#x", pe.machine);
        return std::string("the image is for machine ") + machine + ", not x86-64 (0x8664)";
    }
    if (pe.magic != magic_pe32_plus)
        return "not a PE32+ image";
    if (!(pe.characteristics & file_executable_image) || (pe.characteristics & file_dll))
        return "not an executable image";
    if (pe.subsystem != subsystem_console)
        return "not a console program (subsystem " + std::to_string(pe.subsystem) + ")";
    if (pe.section_alignment < page_size || pe.section_alignment % page_size)
        return "sections are not aligned to pages";
    if (!pe.size_of_image || pe.size_of_headers > pe.size_of_image ||
        pe.size_of_headers > pe.bytes.size())
        return "the header sizes are inconsistent";
    uint32_t next = 0;
    for (const pe_section &s : pe.sections) {
        uint32_t size = s.virtual_size ? s.virtual_size : s.raw_size;
        if (s.virtual_address % page_size || s.virtual_address < next ||
            !in_image(pe, s.virtual_address, size) || !in_image(pe, s.virtual_address, s.raw_size))
            return "section " + s.name + " lies outside the image or overlaps another";
        next = s.virtual_address + size;
    }
    bool entry_in_code = false;
    for (const pe_section &s : pe.sections)
        if ((s.characteristics & scn_execute) && pe.entry_point >= s.virtual_address &&
            pe.entry_point - s.virtual_address < s.virtual_size)
            entry_in_code = true;
    if (!entry_in_code)
        return "the entry point is not in a code section";
    for (size_t d : {PE_DIRECTORY_IMPORT, PE_DIRECTORY_RESOURCE, PE_DIRECTORY_BASE_RELOCATION,
                     PE_DIRECTORY_TLS})
        if (d < pe.directories.size() &&
            !in_image(pe, pe.directories[d].rva, pe.directories[d].size))
            return "data directory " + std::to_string(d) + " lies outside the image";
    for (const pe_import &dll : pe.imports) {
        if (!in_image(pe, dll.thunks_rva, (dll.functions.size() + 1) * 8))
            return "the import address table of " + dll.dll + " lies outside the image";
        for (const std::string &function : dll.functions)
            if (function[0] == '#')
                return dll.dll + " is imported by ordinal (" + function + "), not by name";
    }
    return "";
}

template <typename T> T read_at(const unsigned char *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Maps the image, reserved whole at its preferred base if that is free and
// anywhere else otherwise, and copies in its headers and sections.
unsigned char *map_image(const pe_image &pe) {
    void *want = (void *)(uintptr_t)pe.image_base;
    void *at = elsewhere ? MAP_FAILED
                         : mmap(want, pe.size_of_image, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED || at != want) {
        if (at != MAP_FAILED)
            munmap(at, pe.size_of_image);
        at = mmap(nullptr, pe.size_of_image, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                  -1, 0);
    }
    if (at == MAP_FAILED)
        return nullptr;
    unsigned char *base = static_cast<unsigned char *>(at);
    memcpy(base, pe.bytes.data(), pe.size_of_headers);
    for (const pe_section &s : pe.sections)
        if (!(s.characteristics & scn_uninitialized_data))
            memcpy(base + s.virtual_address, pe.bytes.data() + s.raw_offset,
                   s.raw_size < s.virtual_size || !s.virtual_size ? s.raw_size : s.virtual_size);
    return base;
}

// Applies the base relocations for a base that moved by delta: blocks of a
// page RVA, a block size, then 16-bit entries (type in the top 4 bits).
std::string relocate(const pe_image &pe, unsigned char *base, uint64_t delta) {
    if (pe.directories.size() <= PE_DIRECTORY_BASE_RELOCATION ||
        !pe.directories[PE_DIRECTORY_BASE_RELOCATION].size)
        return delta ? "the image cannot move from its base and its base is taken" : "";
    const pe_data_directory &dir = pe.directories[PE_DIRECTORY_BASE_RELOCATION];
    for (uint32_t at = 0; at + 8 <= dir.size;) {
        uint32_t page = read_at<uint32_t>(base + dir.rva + at);
        uint32_t block = read_at<uint32_t>(base + dir.rva + at + 4);
        if (block < 8 || block > dir.size - at)
            return "a base relocation block runs out of its directory";
        for (uint32_t e = 8; e + 2 <= block; e += 2) {
            uint16_t entry = read_at<uint16_t>(base + dir.rva + at + e);
            uint32_t rva = page + (entry & 0xfff);
            switch (entry >> 12) {
            case 0: // padding
                break;
            case 10: // 64-bit address
                if (!in_image(pe, rva, 8))
                    return "a base relocation lies outside the image";
                if (delta) {
                    uint64_t v = read_at<uint64_t>(base + rva) + delta;
                    memcpy(base + rva, &v, sizeof v);
                }
                break;
            case 3: // 32-bit address
                if (!in_image(pe, rva, 4))
                    return "a base relocation lies outside the image";
                if (delta) {
                    uint32_t v = read_at<uint32_t>(base + rva) + uint32_t(delta);
                    memcpy(base + rva, &v, sizeof v);
                }
                break;
            default:
                return "base relocation type " + std::to_string(entry >> 12) + " is not for x86-64";
            }
        }
        at += block;
    }
    return "";
}

// Writes the address of each import into the import address table; the
// first one missing stops the load with its DLL's and its own name.
std::string bind_imports(const pe_image &pe, unsigned char *base) {
    for (const pe_import &dll : pe.imports) {
        for (size_t i = 0; i < dll.functions.size(); i++) {
            void *address = loader::find_export(dll.dll, dll.functions[i]);
            if (!address)
                return "the import " + dll.dll + "!" + dll.functions[i] +
                       " is not provided by the loader";
            memcpy(base + dll.thunks_rva + 8 * i, &address, sizeof address);
        }
    }
    return "";
}

// Each section gets the protection it asks for; the headers are read-only.
std::string protect_sections(const pe_image &pe, unsigned char *base) {
    if (mprotect(base, (pe.size_of_headers + page_size - 1) & ~(page_size - 1), PROT_READ) != 0)
        return std::string("mprotect: ") + strerror(errno);
    for (const pe_section &s : pe.sections) {
        uint32_t size = s.virtual_size ? s.virtual_size : s.raw_size;
        int prot = (s.characteristics & scn_read ? PROT_READ : 0) |
                   (s.characteristics & scn_write ? PROT_WRITE : 0) |
                   (s.characteristics & scn_execute ? PROT_EXEC : 0);
        if (size && mprotect(base + s.virtual_address, (size + page_size - 1) & ~(page_size - 1),
                             prot) != 0)
            return "section " + s.name + ": mprotect: " + strerror(errno);
    }
    return "";
}

// The image's thread-local data: the template and zero fill that each
// thread copies for its slot 0 (whose index the image reads from
// AddressOfIndex), and the TLS callbacks, a null-terminated array. The
// directory's fields are addresses, relocated with the image; all of them
// are checked before any callback runs.
std::string thread_local_data(const pe_image &pe, unsigned char *base,
                              loader::image_threads &threads) {
    threads.base = base;
    if (pe.directories.size() <= PE_DIRECTORY_TLS || !pe.directories[PE_DIRECTORY_TLS].size)
        return "";
    const pe_data_directory &dir = pe.directories[PE_DIRECTORY_TLS];
    if (dir.size < 40)
        return "the TLS directory is too small";
    const unsigned char *tls = base + dir.rva;
    uint64_t start = read_at<uint64_t>(tls), end = read_at<uint64_t>(tls + 8);
    uint64_t index = read_at<uint64_t>(tls + 16);
    uint64_t callback_array = read_at<uint64_t>(tls + 24);
    uint32_t zero_fill = read_at<uint32_t>(tls + 32);
    uint64_t image = (uint64_t)(uintptr_t)base;
    auto inside = [&](uint64_t va, uint64_t size) {
        return va >= image && in_image(pe, va - image, size);
    };
    if (end < start || (start && !inside(start, end - start)) || (index && !inside(index, 4)) ||
        zero_fill > pe.size_of_image)
        return "the TLS directory points outside the image";
    for (uint64_t at = callback_array; at; at += 8) {
        if (!inside(at, 8))
            return "the TLS callbacks run outside the image";
        uint64_t callback = read_at<uint64_t>((const unsigned char *)(uintptr_t)at);
        if (!callback)
            break;
        if (!inside(callback, 1))
            return "a TLS callback lies outside the image";
        threads.callbacks.push_back((loader::tls_callback)(uintptr_t)callback);
    }
    threads.has_tls = true;
    threads.tls_data = (const void *)(uintptr_t)start;
    threads.tls_size = end - start;
    threads.tls_zero_fill = zero_fill;
    if (index)
        memset((void *)(uintptr_t)index, 0, 4);
    return "";
}

// The command line as Windows gives it to the image: its path, then the
// arguments quoted by the Windows rules, so that the runtime's splitting
// gives each back exactly.
std::u16string windows_command_line(const char *image, int argc, char **argv) {
    std::u16string program;
    char *full = realpath(image, nullptr);
    if (auto dos = full ? vopa::dos_path_from_unix(full) : std::nullopt)
        program = *dos;
    else
        program = vopa::utf16_from_unix(image);
    free(full);
    // The program name is split without escapes: quotes around it suffice.
    std::u16string line =
        program.find_first_of(u" \t") != program.npos ? u"\"" + program + u"\"" : program;
    for (int i = 0; i < argc; i++)
        vopa::append_quoted_argument(line, vopa::utf16_from_unix(argv[i]));
    return line;
}

} // namespace

int main(int argc, char **argv) {
#ifdef PE_LOADER_IMAGE
    // The image is built in: every argument is the image's.
    const char *image_path = PE_LOADER_IMAGE;
    int first_argument = 1;
#else
    if (argc < 2) {
        fprintf(stderr, "usage: pe_loader [--elsewhere] IMAGE [ARGS...]\n");
        return 2;
    }
    int first_argument = 1;
    // --elsewhere: map the image away from its preferred base, so that its
    // base relocations are what makes it run.
    if (strcmp(argv[1], "--elsewhere") == 0) {
        elsewhere = true;
        first_argument++;
    }
    if (argc <= first_argument) {
        fprintf(stderr, "usage: pe_loader [--elsewhere] IMAGE [ARGS...]\n");
        return 2;
    }
    const char *image_path = argv[first_argument++];
#endif
    std::string path = image_path;
    pe_image pe;
    std::string error;
    if (!read_pe_image(path, pe, error, false))
        refuse(path, error);
    if (std::string why = check_image(pe); !why.empty())
        refuse(path, why);
    unsigned char *base = map_image(pe);
    if (!base)
        refuse(path, std::string("cannot map the image: ") + strerror(errno));
    if (std::string why = relocate(pe, base, (uint64_t)(uintptr_t)base - pe.image_base);
        !why.empty())
        refuse(path, why);
    if (std::string why = bind_imports(pe, base); !why.empty())
        refuse(path, why);
    loader::image_threads threads;
    if (std::string why = thread_local_data(pe, base, threads); !why.empty())
        refuse(path, why);
    if (std::string why = protect_sections(pe, base); !why.empty())
        refuse(path, why);

    // From here on the image runs: the platform sees it as the main module,
    // the runtime gets its command line, this thread its environment block.
    vopa::reset_inherited_process_state();
    vopa::set_main_image(base);
    loader::set_command_line(
        windows_command_line(image_path, argc - first_argument, argv + first_argument));
    loader::set_image_threads(std::move(threads));
    loader::enter_thread_environment();
    typedef int(WINDOWS_CALL * entry_point)(void);
    entry_point entry = (entry_point)(void *)(base + pe.entry_point);
    // The entry point ends the process through ExitProcess; one that
    // returns gives its result as the exit code, as on Windows.
    ExitProcess((UINT)entry());
}
