// The code that runs in a new process between its clone and its execve or
// exit (child.cpp): the spawn's child and the job's watchdog. What they need
// is prepared here, in the parent, beforehand.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace vopa {

// A stack mapped for a child, with a guard page below it: never the
// creator's own frame, so that a child that outlives its creator's call
// (the watchdog) and one that does not (the spawn) stand on the same kind.
struct child_stack {
    void *mapping = nullptr;
    size_t size = 0; // of the mapping, guard page included
};
// Both children need little: a few frames of their own calls.
constexpr size_t child_stack_usable = 16 * 1024;
// 0, or the errno that kept it from being mapped.
int map_child_stack(child_stack &stack);
void unmap_child_stack(child_stack &stack);

// Everything the spawn's child needs, prepared beforehand: the child shares
// this process's memory and may only make system calls.
struct spawn_request {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *directory; // null: this process's
    int nice;              // used when set_nice
    bool set_nice;
    bool fall_back_to_high; // a real-time request that may not be had
    bool new_session;
    bool ignore_interrupt;
    bool inherit_all;
    // Guarded from its first instruction: the child dies with the creating
    // thread (its parent-death signal), which must still be there once the
    // signal is set.
    bool death_signal;
    pid_t creator;
    // The child waits for a byte on this socket (or its end of file, when
    // the creator died) before it runs the program: a watchdog starts
    // meanwhile. Such a child is a copy of this process, not a sharer.
    int go_pipe;           // read end, -1: no waiting
    int go_writer;         // the creator's end, closed in the child
    int std_fds[3];        // -1: keep the descriptor; else one >= 3 to move there
    int error_pipe;        // close-on-exec write end: the child's reports
    int pass_on;           // 0, or a descriptor above 2 that the program keeps (with inherit_all)
    sigset_t mask;         // the signal mask to run the program with
    bool handlers_cleared; // set by the start: the clone gave the defaults
    char *pid_digits;      // room for the child's pid in an environment string, or null
};

// The steps of a child, as its reports name them.
enum child_step : int {
    step_death_signal = 1,
    step_priority, // a note, not a failure: the program still runs
    step_directory,
    step_std_handles,
    step_exec,
    step_watch,
};
// What a child writes to its report descriptor: the step and its errno.
struct child_report {
    int step;
    int err;
};
// The name of the system call of a step, for the layer's diagnostics.
const char *child_step_call(int step);

// The high nice value that Windows' real-time class falls back to.
constexpr int high_priority_nice = -10;

// Starts the spawn's child on its stack: sharing this memory (the calling
// thread waits until the child has called execve or ended) or, when it is
// to wait for its go, as a copy. Returns the pid, or -errno.
long start_spawn_child(spawn_request &r, child_stack &stack);

// What a watchdog watches: the job's process (through its pidfd, or by its
// pid and start time without one) and the job's end of a socket pair.
struct watch_request {
    int pidfd;
    pid_t pid;
    unsigned long long start;
    int socket;
};
// Starts a watchdog on its stack, sharing this memory where the kernel lets
// it, else as a copy; the request is copied onto that stack. Every signal
// must be blocked in the calling thread. Returns the pid, or -errno.
long start_watchdog_child(const watch_request &w, child_stack &stack);

// The fields of /proc/<pid>/stat after the process's name, from its state
// (field 3) on, read into buffer; null when there is no such process. Made
// of system calls alone, as the watchdog reads it too.
const char *proc_stat_fields(pid_t pid, char *buffer, size_t size);
// The start time (field 22) of a process, 0 when there is no such process;
// ended tells whether it has ended and waits to be collected.
unsigned long long proc_start_time(pid_t pid, bool &ended);

} // namespace vopa
