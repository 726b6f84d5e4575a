// Images: what kind of image a file is (GetBinaryTypeW), and the facts of
// the last one asked about, kept for the launch that follows the question.
#include <windows.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "kernel32/handle.h"
#include "kernel32/image.h"
#include "ntdll/ntdll.h"

namespace {

using vopa::image_info;
using vopa::image_kind;

// Whether the exec of this file changes the credentials.
bool privileged_file(int fd, const struct stat &st) {
    if ((st.st_mode & S_ISUID) || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return true;
    return fgetxattr(fd, "security.capability", nullptr, 0) >= 0 || errno == ERANGE;
}

// The kernel reads this much of a file to choose a loader, and follows at
// most this many "#!" lines.
constexpr size_t image_head_size = 256;
constexpr int max_interpreter_depth = 4;

unsigned read16(const unsigned char *p, bool big_endian) {
    return big_endian ? (unsigned)p[0] << 8 | p[1] : p[0] | (unsigned)p[1] << 8;
}

uint32_t read32le(const unsigned char *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

WORD machine_from_elf(unsigned e_machine) {
    switch (e_machine) {
    case EM_X86_64:
        return IMAGE_FILE_MACHINE_AMD64;
    case EM_386:
        return IMAGE_FILE_MACHINE_I386;
    case EM_AARCH64:
        return IMAGE_FILE_MACHINE_ARM64;
    case EM_ARM:
        return IMAGE_FILE_MACHINE_ARMNT;
    default:
        return IMAGE_FILE_MACHINE_UNKNOWN;
    }
}

bool executable(const std::string &path) {
    return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The interpreter of a "#!" line: the first word after the "#!".
std::string interpreter_of(const unsigned char *head, size_t n) {
    size_t i = 2;
    while (i < n && (head[i] == ' ' || head[i] == '\t'))
        i++;
    size_t start = i;
    while (i < n && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != '\0')
        i++;
    return std::string((const char *)head + start, i - start);
}

// What the start of a file says it is. Returns 0, or the errno that stopped
// it: that of opening the file (or an interpreter, when info.script is set),
// EISDIR for a directory, ENOEXEC for a file that is no image.
// The file's status goes to *top, when given, once it is known to be a
// regular file; its first bytes, up to first->size() of them, to *first,
// when given (which is left empty where nothing was read).
int inspect_image(const std::string &path, image_info &info, int depth, struct stat *top = nullptr,
                  std::string *first = nullptr) {
    size_t first_size = first ? first->size() : 0;
    if (first)
        first->clear();
    // O_NONBLOCK: a FIFO must not hang the question.
    int fd = vopa::above_std(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd < 0) {
        info.privileged = true; // it cannot be told
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC;
    }
    if (privileged_file(fd, st))
        info.privileged = true;
    if (top)
        *top = st;
    // One read serves both: a caller that wants more of the head than the
    // kernel looks at gets it without opening the file again.
    unsigned char own_head[image_head_size];
    unsigned char *head = own_head;
    if (first_size > image_head_size) {
        first->resize(first_size);
        head = (unsigned char *)first->data();
    }
    ssize_t n = pread(fd, head, std::max(first_size, image_head_size), 0);
    if (n < 0) {
        int err = errno;
        if (first)
            first->clear();
        close(fd);
        return err;
    }
    if (head != own_head)
        first->resize((size_t)n);
    else if (first)
        first->assign((const char *)head, std::min((size_t)n, first_size));
    // What the kernel would see.
    n = std::min(n, (ssize_t)image_head_size);
    int result = ENOEXEC;
    if (n >= EI_NIDENT + 4 && memcmp(head, ELFMAG, SELFMAG) == 0) {
        info.kind = image_kind::elf;
        info.wide = head[EI_CLASS] == ELFCLASS64;
        // e_machine follows e_type, in the byte order of the image.
        info.machine = machine_from_elf(read16(head + EI_NIDENT + 2, head[EI_DATA] == ELFDATA2MSB));
        info.machine_known = true;
        result = 0;
    } else if (n >= 2 && head[0] == 'M' && head[1] == 'Z') {
        // An MZ header is a DOS image unless e_lfanew leads to a PE header.
        info.kind = image_kind::dos;
        result = 0;
        unsigned char pe[26];
        if (n >= 0x40 && pread(fd, pe, sizeof pe, read32le(head + 0x3c)) == sizeof pe &&
            memcmp(pe, "PE\0\0", 4) == 0) {
            info.kind = image_kind::pe;
            info.machine = (WORD)read16(pe + 4, false);
            info.machine_known = true;
            info.wide = read16(pe + 24, false) == 0x20b; // the PE32+ magic
        }
    } else if (n >= 2 && head[0] == '#' && head[1] == '!') {
        // A "#!" that names no interpreter is no script line.
        std::string interpreter = interpreter_of(head, (size_t)n);
        info.script = !interpreter.empty();
        if (depth >= max_interpreter_depth)
            result = ELOOP;
        else if (interpreter.empty())
            result = ENOEXEC;
        else if (!executable(interpreter))
            result = errno;
        else {
            result = inspect_image(interpreter, info, depth + 1);
            if (result == 0 && info.kind != image_kind::elf)
                result = ENOEXEC;
        }
    }
    close(fd);
    return result;
}

// A launch asks about its image twice: GetBinaryTypeW decides that it is
// one, then CreateProcessW needs the same answer. The last answer is kept
// for the question that follows, and given again only while the file is the
// same (device, inode, size, modification and change times, which a chmod,
// a rewrite or new capabilities all move); a script is read again, since
// its interpreter is another file.
struct kept_image {
    std::string path;
    struct stat st;
    image_info info;
    int err;
};
std::mutex kept_lock;
kept_image *kept = nullptr; // made on first use: nothing to set up at start-up

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void keep_image(const std::string &path, const struct stat &st, const image_info &info, int err) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (info.script) {
        if (kept)
            kept->path.clear();
        return;
    }
    if (!kept)
        kept = new kept_image;
    kept->path = path;
    kept->st = st;
    kept->info = info;
    kept->err = err;
}

// The kept answer about path, used up; false when there is none for the
// file as it is now.
bool recall_image(const std::string &path, image_info &info, int &err) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept || kept->path.empty() || kept->path != path)
        return false;
    struct stat st;
    bool same = stat(path.c_str(), &st) == 0 && same_file(st, kept->st);
    if (same) {
        info = kept->info;
        err = kept->err;
    }
    kept->path.clear();
    return same;
}

} // namespace

// ---------------------------------------------------------------- GetBinaryTypeW

// Succeeds for what the kernel executes directly: ELF images and "#!" scripts
// with execute permission, a script reporting the type of the ELF image that
// finally runs it; and for a file with execute permission that may not be
// read, which only the kernel can tell. PE and DOS images are recognised as Windows does, whatever
// their permissions, although they cannot start here.
extern "C" BOOL WINAPI GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType) {
    return vopa::binary_type_and_head(lpApplicationName, lpBinaryType, nullptr);
}

BOOL vopa::binary_type_and_head(LPCWSTR lpApplicationName, LPDWORD lpBinaryType,
                                std::string *head) {
    if (!lpApplicationName || !lpBinaryType) {
        if (head)
            head->clear();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string> unix_path = vopa::unix_path_of_name(lpApplicationName);
    if (!unix_path) {
        if (head)
            head->clear();
        return FALSE;
    }
    const std::string &path = *unix_path;
    image_info info;
    struct stat st;
    st.st_ino = 0;
    int err = inspect_image(path, info, 0, &st, head);
    if (st.st_ino && (err == 0 || err == ENOEXEC))
        keep_image(path, st, info, err);
    if (err != 0) {
        // What the kernel is left to decide, and reports itself when it
        // refuses: a script that may be executed, whatever stops its
        // interpreter (missing, no program, a loop), and a regular file that
        // may be executed but not read, which the kernel runs when it is an
        // image. Either reports the type of this machine's own programs.
        struct stat unread;
        if ((info.script ||
             (err == EACCES && stat(path.c_str(), &unread) == 0 && S_ISREG(unread.st_mode))) &&
            executable(path)) {
            *lpBinaryType = sizeof(void *) == 8 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
            return TRUE;
        }
        // Whatever stopped an interpreter, the file itself is no image.
        SetLastError(err == ENOEXEC || info.script ? ERROR_BAD_EXE_FORMAT
                                                   : vopa::win32_error_for_path(err, path));
        return FALSE;
    }
    switch (info.kind) {
    case image_kind::pe:
        *lpBinaryType = info.wide ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        return TRUE;
    case image_kind::dos:
        *lpBinaryType = SCS_DOS_BINARY;
        return TRUE;
    case image_kind::elf:
        if (!executable(path))
            break;
        *lpBinaryType = info.wide ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        return TRUE;
    case image_kind::none:
        break;
    }
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
}

int vopa::image_facts(const std::string &path, image_info &info) {
    int err = 0;
    if (!recall_image(path, info, err))
        err = inspect_image(path, info, 0);
    return err;
}
