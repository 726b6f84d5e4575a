// The thread's last-error value, ids and the tick count.
#include <windows.h>

#include <time.h>
#include <unistd.h>

namespace {
thread_local DWORD last_error;
}

extern "C" DWORD WINAPI GetLastError(void) {
    return last_error;
}

extern "C" void WINAPI SetLastError(DWORD dwErrCode) {
    last_error = dwErrCode;
}

// Linux thread and process ids are what Windows' ids are for: unique while
// the thread or process lives.
extern "C" DWORD WINAPI GetCurrentThreadId(void) {
    return (DWORD)gettid();
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) {
    return (DWORD)getpid();
}

// Milliseconds since the system started, wrapping after 49.7 days.
extern "C" DWORD WINAPI GetTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000);
}
