// IsBadStringPtrW: whether a string can be read, asked of the kernel so that
// an unreadable address reports instead of faulting.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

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
