// The handle table and CloseHandle.
#include "kernel32/handle.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// Guards table, in which a null entry is a free slot. The table owns its objects and never
// shrinks, so a handle keeps its slot until it is closed.
std::mutex table_lock;
std::vector<std::unique_ptr<vopa::kernel_object>> table;

// Handle values are 4, 8, 12, ...: never null, never INVALID_HANDLE_VALUE and
// never one of the pseudo handles near -1.
size_t slot_of(HANDLE h) {
    // Handle 12 gives slot 2. Callers first reject values that are not multiples of four, since 5
    // would otherwise round down to slot 0.
    return (size_t)(uintptr_t)h / 4 - 1;
}
HANDLE handle_of(size_t slot) {
    return (HANDLE)(uintptr_t)((slot + 1) * 4);
}

} // namespace

namespace vopa {

file_object::~file_object() {
    if (owns_fd && fd >= 0)
        close(fd);
}

HANDLE new_handle(std::unique_ptr<kernel_object> object) {
    std::lock_guard<std::mutex> guard(table_lock);
    // The lowest free slot is taken first, so the value of a closed handle can come back for a new
    // object.
    for (size_t i = 0; i < table.size(); i++) {
        if (!table[i]) {
            table[i] = std::move(object);
            return handle_of(i);
        }
    }
    table.push_back(std::move(object));
    return handle_of(table.size() - 1);
}

int above_std(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may overwrite the errno of a failed fcntl, which the caller reads when it gets -1.
    int err = errno;
    close(fd);
    errno = err;
    return high;
}

bool pair_above_std(int fds[2]) {
    fds[0] = above_std(fds[0]);
    fds[1] = above_std(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    int err = errno;
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
    errno = err;
    return false;
}

kernel_object *handle_object(HANDLE handle) {
    uintptr_t value = (uintptr_t)handle;
    std::lock_guard<std::mutex> guard(table_lock);
    if (value == 0 || value % 4 != 0 || slot_of(handle) >= table.size() ||
        !table[slot_of(handle)]) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The pointer is borrowed: it is valid only until the handle is closed, as the lock is
    // released on return.
    return table[slot_of(handle)].get();
}

} // namespace vopa

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    std::unique_ptr<vopa::kernel_object> object;
    {
        uintptr_t value = (uintptr_t)hObject;
        std::lock_guard<std::mutex> guard(table_lock);
        if (value == 0 || value % 4 != 0 || slot_of(hObject) >= table.size() ||
            !table[slot_of(hObject)]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moving the object out leaves the slot null, free for new_handle.
        object = std::move(table[slot_of(hObject)]);
    }
    // The object goes outside the lock: ending a job may take a moment.
    return TRUE;
}

// Only the descriptor goes; the process itself is neither ended nor waited for.
vopa::process_object::~process_object() {
    if (pidfd >= 0)
        close(pidfd);
}
