// Critical sections: a lock that the thread holding it may take again, as
// many times as it leaves it. Each record holds a recursive mutex of its
// own, made by InitializeCriticalSection and kept in LockSemaphore (the
// record's other fields keep their Windows meaning: the owner and the
// recursion count).
#include <windows.h>

#include <pthread.h>
#include <stdlib.h>

namespace {

pthread_mutex_t *mutex_of(LPCRITICAL_SECTION section) {
    return static_cast<pthread_mutex_t *>(section->LockSemaphore);
}

} // namespace

// Windows raises an exception when it cannot make the section (out of
// memory); without one to raise, the process ends.
extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_t *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    pthread_mutexattr_t attributes;
    if (!mutex || pthread_mutexattr_init(&attributes) != 0)
        abort();
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    *lpCriticalSection = {};
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->LockSemaphore = mutex;
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(mutex_of(lpCriticalSection));
    __atomic_add_fetch(&lpCriticalSection->LockCount, 1, __ATOMIC_RELAXED);
    lpCriticalSection->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
    lpCriticalSection->RecursionCount++;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (--lpCriticalSection->RecursionCount == 0)
        lpCriticalSection->OwningThread = nullptr;
    __atomic_sub_fetch(&lpCriticalSection->LockCount, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(mutex_of(lpCriticalSection));
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (pthread_mutex_t *mutex = mutex_of(lpCriticalSection)) {
        pthread_mutex_destroy(mutex);
        free(mutex);
    }
    lpCriticalSection->LockSemaphore = nullptr;
}
