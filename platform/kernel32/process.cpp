// Processes.
#include <windows.h>

#include <stdio.h>
#include <unistd.h>

// The runtime's streams are flushed, as the C runtime does when its DLL
// detaches; static destructors and atexit handlers of the program do not run,
// as on Windows, where only exit() runs them.
extern "C" void WINAPI ExitProcess(UINT uExitCode) {
    fflush(nullptr);
    _exit((int)uExitCode);
}
