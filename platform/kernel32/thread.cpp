// The thread's last-error value, ids, thread-local slots, the tick count and Sleep.
#include <windows.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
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

// ---------------------------------------------------------------- thread-local slots
//
// As many slots as Windows gives a process (64, and 1024 more), each a
// pointer per thread, NULL until the thread sets it.

namespace {

constexpr DWORD tls_slots = 64 + 1024;
bool tls_slot_used[tls_slots];
pthread_mutex_t tls_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local LPVOID tls_values[tls_slots];

} // namespace

extern "C" DWORD WINAPI TlsAlloc(void) {
    pthread_mutex_lock(&tls_lock);
    DWORD index = 0;
    while (index < tls_slots && tls_slot_used[index])
        index++;
    if (index < tls_slots) {
        tls_slot_used[index] = true;
        tls_values[index] = nullptr;
    }
    pthread_mutex_unlock(&tls_lock);
    if (index == tls_slots) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return TLS_OUT_OF_INDEXES;
    }
    return index;
}

// Windows clears a freed slot in every thread; a thread_local array lets
// only the freeing thread be reached, so TlsAlloc clears the slot for the
// thread that takes it, and another thread may see an old value of a reused
// slot until it sets one.
extern "C" BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    pthread_mutex_lock(&tls_lock);
    bool used = dwTlsIndex < tls_slots && tls_slot_used[dwTlsIndex];
    if (used) {
        tls_slot_used[dwTlsIndex] = false;
        tls_values[dwTlsIndex] = nullptr;
    }
    pthread_mutex_unlock(&tls_lock);
    if (!used)
        SetLastError(ERROR_INVALID_PARAMETER);
    return used;
}

// Success clears the last error, so that a NULL value is told from a failure.
extern "C" LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    if (dwTlsIndex >= tls_slots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return tls_values[dwTlsIndex];
}

extern "C" BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (dwTlsIndex >= tls_slots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    tls_values[dwTlsIndex] = lpTlsValue;
    return TRUE;
}

// ---------------------------------------------------------------- Sleep

// Sleeps the whole time, also across signals; INFINITE never returns.
// Sleep(0) gives up the rest of the time slice.
extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec left = {time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
