// What kernel32 tells of an image, for the layer's own use.
#pragma once

#include <windows.h>

#include <string>

namespace vopa {

// GetBinaryTypeW, which also gives the first bytes of the file when head is
// given: up to head->size() of them as it comes in, none where the file is
// no regular file or cannot be read. A caller that looks at the contents
// too (the shell's content sniffing) so opens the file once.
BOOL binary_type_and_head(LPCWSTR lpApplicationName, LPDWORD lpBinaryType, std::string *head);

enum class image_kind { none, elf, dos, pe };

struct image_info {
    image_kind kind = image_kind::none;
    bool wide = false;   // a 64-bit ELF class or a PE32+ optional header
    bool script = false; // reached through "#!" lines
    bool machine_known = false;
    WORD machine = IMAGE_FILE_MACHINE_UNKNOWN; // also for machines Windows has no name for
    // Set-user-ID, set-group-ID or file capabilities somewhere on the way to
    // the image that runs, or not known: its exec changes the credentials,
    // and the kernel then clears the parent-death signal.
    bool privileged = false;
};

// What an image is, as CreateProcessW asks before it starts one: 0, or the
// errno that stopped the question (that of opening the file, or of an
// interpreter when info.script is set; EISDIR for a directory; ENOEXEC for
// a file that is no image). GetBinaryTypeW's answer about the same file,
// unchanged since, is given again without reading the file.
int image_facts(const std::string &path, image_info &info);

} // namespace vopa
