// Kernel objects behind HANDLE values. Each object kind derives from
// kernel_object; a handle is an index into one table, as Windows hands out
// small multiples of four.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace vopa {

struct kernel_object {
    virtual ~kernel_object() = default;
};

// An open file or directory: a Unix descriptor and the Unix path it was
// opened by.
struct file_object : kernel_object {
    int fd = -1;
    bool owns_fd = true; // the standard handles share the process's descriptors
    std::string unix_path;
    ~file_object() override;
};

// A process started by the layer (CreateProcessW, ShellExecuteExW): a child
// of this process, reaped by the first wait that sees it end.
struct process_object : kernel_object {
    int pid = -1;
    int pidfd = -1; // -1 where the kernel has no pidfd_open
    bool exited = false;
    DWORD exit_code = STILL_ACTIVE; // valid once exited
    bool shares_console = false;    // in this process's session: it stops with the terminal
    // Created inside a kill-on-close job, its parent-death signal ends it
    // with this process (job.cpp): no job it joins needs a watchdog for it.
    bool dies_with_creator = false;
    ~process_object() override;
};
// The object for a child just started, with its pidfd where one can be had.
// The child must not have been reaped yet, so that its pid still names it.
std::unique_ptr<process_object> new_process_object(int pid, bool shares_console);

// A job object (job.cpp), for the processes that CreateProcessW creates
// inside one.
struct job_object;
// The job behind a handle; null (and ERROR_INVALID_HANDLE) otherwise.
job_object *job_of(HANDLE handle);
bool kills_on_close(const job_object &job);
// A descriptor number held for a job's record of a process before the
// process starts, so that the record cannot fail for want of descriptors
// once the program runs: -1 with the last error set when none is free.
int reserve_job_descriptor();
// Makes a process created inside the job its member; reserved, from
// reserve_job_descriptor, becomes the job's copy of its pidfd (or is closed
// without one). dies_with_creator: the process ends with the thread that
// created it (its parent-death signal), so that a kill-on-close job needs no
// watchdog for it, and nothing here can fail; otherwise one is started here
// under kill-on-close, before the process runs its program. False with the
// last error set.
bool join_created_process(job_object &job, const process_object &process, bool dies_with_creator,
                          int reserved);

// The layer's own descriptors never take 0, 1 or 2, which a program started
// with them closed would otherwise see its next files take: fd itself, or a
// close-on-exec copy of it above 2 (fd is closed then); -1 for -1, or when
// no copy can be had (errno set, fd closed).
int above_std(int fd);
// Both descriptors of a new pipe or socket pair, as above_std gives them;
// false with errno set and both closed (and -1) when either has no copy.
bool pair_above_std(int fds[2]);

// A new handle for the object; INVALID_HANDLE_VALUE is never returned for a
// valid object.
HANDLE new_handle(std::unique_ptr<kernel_object> object);

// The object behind a handle, if it is of kind T; null (and
// ERROR_INVALID_HANDLE as the last error) otherwise.
kernel_object *handle_object(HANDLE handle);
template <class T> T *handle_object_as(HANDLE handle) {
    T *object = dynamic_cast<T *>(handle_object(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

} // namespace vopa
