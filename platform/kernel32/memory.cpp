// Memory: IsBadStringPtrW, whether a string can be read, asked of the kernel
// so that an unreadable address reports instead of faulting; VirtualQuery
// and VirtualProtect over the process's mappings.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ntdll/ntdll.h"

namespace {

// Copies len bytes from src, or fails with EFAULT when they cannot be read.
// process_vm_readv on the process itself is the direct way; where a sandbox
// forbids it, a pipe does the same check, since write() reports EFAULT for an
// unreadable buffer instead of faulting.
bool probe_copy(void *dest, const void *src, size_t len) {
    struct iovec local = {dest, len};
    struct iovec remote = {(void *)src, len};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == (ssize_t)len)
        return true;
    if (n < 0 && errno != EPERM && errno != ENOSYS)
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool ok = write(fds[1], src, len) == (ssize_t)len;
    if (ok)
        ok = read(fds[0], dest, len) == (ssize_t)len;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace

extern "C" BOOL WINAPI IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax) {
    if (!lpsz)
        return ucchMax != 0;
    const long page = sysconf(_SC_PAGESIZE);
    const char *p = (const char *)lpsz;
    UINT_PTR left = ucchMax; // characters still to check
    while (left) {
        // Copy the whole characters up to the end of the current page:
        // readability changes only at page boundaries. A character that
        // straddles the boundary is copied on its own, since it needs both
        // pages; nothing beyond the string's end or the limit is read.
        size_t chunk = size_t(page - (long)((uintptr_t)p % (uintptr_t)page));
        WCHAR buffer[2048];
        if (chunk > sizeof buffer)
            chunk = sizeof buffer;
        chunk &= ~(size_t)1;
        if (chunk == 0)
            chunk = 2;
        if (left < chunk / 2)
            chunk = left * 2;
        if (!probe_copy(buffer, p, chunk))
            return TRUE;
        for (size_t i = 0; i < chunk / 2 && left; i++, left--)
            if (buffer[i] == 0)
                return FALSE;
        p += chunk;
    }
    return FALSE;
}

// ---------------------------------------------------------------- VirtualQuery, VirtualProtect
//
// Linux keeps no record of allocations as Windows does: a region here is a
// run of pages with the same protection and the same backing, as
// /proc/self/maps shows it, and its allocation base is where that mapping
// begins. Pages that no mapping holds are free. The Windows image that the
// process runs, if any, is what Windows shows of one: MEM_IMAGE, allocated
// at its base.

namespace {

DWORD windows_protection(bool read, bool write, bool execute) {
    if (execute)
        return write ? PAGE_EXECUTE_READWRITE : read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    return write ? PAGE_READWRITE : read ? PAGE_READONLY : PAGE_NOACCESS;
}

// The mmap protection of a Windows one; false for one Linux cannot give.
bool unix_protection(DWORD protect, int &prot) {
    switch (protect & 0xff) {
    case PAGE_NOACCESS:
        prot = PROT_NONE;
        return true;
    case PAGE_READONLY:
        prot = PROT_READ;
        return true;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: // a private mapping copies on write anyway
        prot = PROT_READ | PROT_WRITE;
        return true;
    case PAGE_EXECUTE:
        prot = PROT_EXEC;
        return true;
    case PAGE_EXECUTE_READ:
        prot = PROT_READ | PROT_EXEC;
        return true;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        prot = PROT_READ | PROT_WRITE | PROT_EXEC;
        return true;
    }
    return false;
}

struct region {
    uintptr_t start, end;
    DWORD protect, type;
    bool mapped;
};

// The region of /proc/self/maps that holds address, or the free run of
// pages around it.
bool find_region(uintptr_t address, region &found) {
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return false;
    char line[4096];
    uintptr_t previous_end = 0;
    found = {0, 0, PAGE_NOACCESS, 0, false};
    bool known = false;
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end, inode;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s %*x %*s %lu", &start, &end, perms, &inode) != 4)
            continue;
        if (address < start) {
            found = {previous_end, start, PAGE_NOACCESS, 0, false};
            known = true;
            break;
        }
        if (address < end) {
            DWORD type = perms[3] == 's' || inode != 0 ? MEM_MAPPED : MEM_PRIVATE;
            found = {start, end,
                     windows_protection(perms[0] == 'r', perms[1] == 'w', perms[2] == 'x'), type,
                     true};
            known = true;
            break;
        }
        previous_end = end;
    }
    fclose(maps);
    if (!known)
        found = {previous_end, ~(uintptr_t)0 & ~(uintptr_t)(sysconf(_SC_PAGESIZE) - 1),
                 PAGE_NOACCESS, 0, false};
    return true;
}

} // namespace

extern "C" SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer,
                                      SIZE_T dwLength) {
    if (!lpBuffer || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t address = (uintptr_t)lpAddress & ~(page - 1);
    region r;
    if (!find_region(address, r)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    memset(lpBuffer, 0, sizeof *lpBuffer);
    lpBuffer->BaseAddress = (PVOID)address;
    lpBuffer->RegionSize = r.end - address;
    if (r.mapped) {
        lpBuffer->AllocationBase = (PVOID)r.start;
        lpBuffer->AllocationProtect = r.protect;
        lpBuffer->State = MEM_COMMIT;
        lpBuffer->Protect = r.protect;
        lpBuffer->Type = r.type;
        uintptr_t image = (uintptr_t)vopa::main_image();
        if (image && address >= image && address - image < vopa::main_image_size()) {
            lpBuffer->AllocationBase = (PVOID)image;
            lpBuffer->Type = MEM_IMAGE;
            if (r.end - image > vopa::main_image_size())
                lpBuffer->RegionSize = image + vopa::main_image_size() - address;
        }
    } else {
        lpBuffer->State = MEM_FREE;
        lpBuffer->Protect = PAGE_NOACCESS;
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
}

extern "C" BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect,
                                      PDWORD lpflOldProtect) {
    int prot;
    if (!lpflOldProtect || !unix_protection(flNewProtect, prot) || (flNewProtect & ~(DWORD)0xff)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The pages that hold any byte of the range, as Windows counts them; the
    // old protection is the first page's.
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = (uintptr_t)lpAddress & ~(page - 1);
    uintptr_t end = ((uintptr_t)lpAddress + (dwSize ? dwSize : 1) + page - 1) & ~(page - 1);
    region r;
    if (!find_region(start, r) || !r.mapped) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (mprotect((void *)start, end - start, prot) != 0) {
        SetLastError(errno == ENOMEM ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpflOldProtect = r.protect;
    return TRUE;
}
