// Collecting children that nobody waits for, and waiting in the
// foreground.
//
// A child that nobody waits for is collected when it ends by this
// process's SIGCHLD handler, which the layer sets at the first such child
// (a Win32 program has no signal handlers of its own): it collects the
// children of a table, and no other. No thread waits for them, so that a
// process that exits soon after, as a launcher does, has none to end on its
// way out. Beyond the table's room a thread waits for the others.
#include <windows.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>

#include <new>

#include "kernel32/collect.h"
#include "ntdll/ntdll.h"

namespace {

// The children to collect as they end: 0 is a free slot.
constexpr size_t table_room = 64;
pid_t to_collect[table_room];

// Collects the children of the table that have ended. Run by the handler in
// whatever thread takes the signal, so by system calls and atomics alone.
// Two threads may look at the same slot: the second finds its child
// collected already (a pid is not given again until the pids have gone
// round, which no moment between the two can hold).
void collect_ended(int) {
    int saved = errno;
    for (pid_t &slot : to_collect) {
        pid_t pid = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
            __atomic_compare_exchange_n(&slot, &pid, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
    errno = saved;
}

// The handler, set once. False when it could not be.
bool handler_set() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static bool set;
    pthread_once(&once, [] {
        struct sigaction collect = {};
        collect.sa_handler = collect_ended;
        collect.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        set = sigaction(SIGCHLD, &collect, nullptr) == 0;
    });
    return set;
}

// A slot of the table for pid: false when the table is full.
bool table_takes(pid_t pid) {
    for (pid_t &slot : to_collect) {
        pid_t free = 0;
        if (__atomic_compare_exchange_n(&slot, &free, pid, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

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
    collector *list = nullptr;
    const bool handled = handler_set();
    for (size_t i = 0; i < count; i++) {
        pid_t pid = (pid_t)pids[i];
        pid_t ended = vopa::retry_interrupted([pid] { return waitpid(pid, nullptr, WNOHANG); });
        // Ended (the pid) or no child of ours (an error): nothing to collect.
        if (ended != 0 || (handled && table_takes(pid)))
            continue;
        if (!list && !(list = new (std::nothrow) collector()))
            return;
        if (list->count == most_children) {
            collect_in_thread(list);
            if (!(list = new (std::nothrow) collector()))
                return;
        }
        list->pids[list->count++] = pid;
    }
    // A child that ended before it had its slot, its SIGCHLD gone before
    // there was a slot to look at.
    collect_ended(0);
    if (list)
        collect_in_thread(list);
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
