// What process creation shares with the waits (wait.cpp).
#pragma once

#include <unistd.h>

#include "kernel32/handle.h"

namespace vopa {

// The main thread of a created process. Linux gives no handle on one thread
// of another process, so a wait on it waits for the process to end, which
// is when a program's main thread usually ends too.
struct thread_object : kernel_object {
    pid_t pid = -1;
    int pidfd = -1;
    ~thread_object() override {
        if (pidfd >= 0)
            close(pidfd);
    }
};

// Catches the terminal's stop signal while a child shares the terminal:
// this process stops after its child, not with it. Caught handlers do not
// outlive an exec, so no child inherits the catch.
void catch_terminal_stops();
void release_terminal_stops();
bool catching_terminal_stops();

} // namespace vopa
