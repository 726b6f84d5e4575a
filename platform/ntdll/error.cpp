// errno values as Win32 error codes.
#include "ntdll/ntdll.h"

#include <errno.h>

namespace vopa {

// Several errno values share one Win32 code, so the mapping cannot be reversed: EACCES, EPERM,
// EROFS and EISDIR all give ERROR_ACCESS_DENIED. A value with no case of its own gives
// ERROR_GEN_FAILURE, as EIO does, so an error never turns into ERROR_SUCCESS. The second function
// applies this to the calling thread's errno.
DWORD win32_error_from_errno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case ENOBUFS: // what sockets say of memory they could not have
        return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ETXTBSY:
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSYS:
    // On Linux ENOTSUP has the same value, so it lands here too; a label for it would be a
    // duplicate case.
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EFAULT:
        return ERROR_NOACCESS;
    case EIO:
        return ERROR_GEN_FAILURE;
    case EFBIG:
        return ERROR_DISK_FULL;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Call this straight after the failing call, since any library call in between may change errno.
// With errno at 0 it sets the last error to ERROR_SUCCESS.
void set_last_error_from_errno() {
    SetLastError(win32_error_from_errno(errno));
}

} // namespace vopa
