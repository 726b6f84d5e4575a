// What becomes of a child that its creator does not keep, or waits for in
// the foreground: process policy of the layer, for the shell's use.
#pragma once

#include <windows.h>

#include <sys/types.h>

namespace vopa {

// Windows leaves nothing behind of a process whose handle is closed. Here
// an ended child stays until its parent collects it: this process's
// SIGCHLD handler collects it when it ends (a thread waits for it where the
// handler's table is full); without either it is left for this process's
// end to collect.
void collect_when_ended(DWORD pid);
// Several children: those that have ended already here and now, the others
// as they end.
void collect_when_ended(const DWORD *pids, size_t count);

// Waits for a process that has this process's terminal, as system() waits:
// Ctrl+C and Ctrl+\ meanwhile reach the child alone. Closes the handle.
void wait_in_foreground(HANDLE process);

} // namespace vopa
