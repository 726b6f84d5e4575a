// Collecting children that nobody waits for, and waiting in the
// foreground.
#include <windows.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>

#include "kernel32/collect.h"
#include "ntdll/ntdll.h"

namespace {

void *collect_child(void *pid) {
    vopa::retry_interrupted([pid] { return waitpid((pid_t)(intptr_t)pid, nullptr, 0); });
    return nullptr;
}

} // namespace

void vopa::collect_when_ended(DWORD pid) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    pthread_create(&thread, &attr, collect_child, (void *)(intptr_t)pid);
    pthread_attr_destroy(&attr);
}

void vopa::wait_in_foreground(HANDLE process) {
    struct sigaction ignore = {}, old_interrupt, old_quit;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);
    WaitForSingleObject(process, INFINITE);
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    CloseHandle(process);
}
