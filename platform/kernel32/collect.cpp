// Collecting children that nobody waits for, and waiting in the
// foreground.
#include <windows.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>

#include <new>

#include "kernel32/collect.h"
#include "ntdll/ntdll.h"

namespace {

constexpr size_t most_children = 8;

// A thread that collects children, from its start until it has been
// joined: a thread that has done its work is joined when the next one
// starts.
struct collector {
    pid_t pids[most_children];
    size_t count;
    pthread_t thread;
    bool done; // ending: to be joined
    collector *next;
};

// Guards the list.
pthread_mutex_t collectors_lock = PTHREAD_MUTEX_INITIALIZER;
collector *collectors;

void *collect_children(void *arg) {
    collector *self = (collector *)arg;
    for (size_t i = 0; i < self->count; i++) {
        pid_t pid = self->pids[i];
        vopa::retry_interrupted([pid] { return waitpid(pid, nullptr, 0); });
    }
    pthread_mutex_lock(&collectors_lock);
    self->done = true;
    pthread_mutex_unlock(&collectors_lock);
    return nullptr;
}

// Joins the collectors that are done; with collectors_lock held.
void join_done_collectors() {
    for (collector **at = &collectors; *at;) {
        collector *c = *at;
        if (!c->done) {
            at = &c->next;
            continue;
        }
        *at = c->next;
        pthread_join(c->thread, nullptr);
        delete c;
    }
}

void collect_in_thread(collector *list) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete list;
        return;
    }
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_mutex_lock(&collectors_lock);
    join_done_collectors();
    list->done = false;
    if (pthread_create(&list->thread, &attr, collect_children, list) == 0) {
        list->next = collectors;
        collectors = list;
    } else {
        delete list;
    }
    pthread_mutex_unlock(&collectors_lock);
    pthread_attr_destroy(&attr);
}

} // namespace

void vopa::collect_when_ended(DWORD pid) {
    collect_when_ended(&pid, 1);
}

void vopa::collect_when_ended(const DWORD *pids, size_t count) {
    collector *list = new (std::nothrow) collector;
    if (!list)
        return;
    list->count = 0;
    for (size_t i = 0; i < count; i++) {
        if (list->count == most_children) {
            collect_in_thread(list);
            collect_when_ended(pids + i, count - i);
            return;
        }
        pid_t pid = (pid_t)pids[i];
        pid_t ended = vopa::retry_interrupted([pid] { return waitpid(pid, nullptr, WNOHANG); });
        // Running still (0): left to the thread. An error: nothing to collect.
        if (ended == 0)
            list->pids[list->count++] = pid;
    }
    if (list->count)
        collect_in_thread(list);
    else
        delete list;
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
