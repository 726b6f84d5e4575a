// Job objects. A kill-on-close job ends its processes when its last handle
// goes away, and also when the process that holds it dies, by any signal,
// SIGKILL included.
//
// Each process of such a job has a watchdog: a small process, started at
// assignment, that holds a pidfd of the job's process and one end of a
// socket pair whose other end only the job holds (close-on-exec, so no child
// gets it). When the job is closed, or its holder dies and the kernel closes
// that end, the watchdog reads end of file and kills the process through its
// pidfd, which cannot hit a reused pid. When the process ends first, the
// watchdog ends too. Where there are no pidfds (Linux before 5.3, or a tool
// such as valgrind that does not know the call), the process is named by
// its pid and start time instead, which no later process with the same pid
// shares, and the watchdog looks every 100 ms whether it still runs.
//
// With a pidfd the watchdog shares the holder's memory (clone with CLONE_VM)
// rather than being forked: a fork copies the page tables, interrupts the
// other processors to flush their TLBs, and makes the holder's next write to
// each page fault, which together cost a launch about a twentieth of its
// time. Such a watchdog runs on a stack of its own and makes raw system
// calls only, reading nothing of the holder's once it has started. It dies
// with the holder in one case only: the OOM killer ends every process that
// shares the victim's memory. Without pidfds, on machines other than x86-64
// and AArch64, or where the clone is refused, the watchdog is forked.
//
// A process that CreateProcessW creates inside a kill-on-close job (the job
// list of its attributes) needs no watchdog where its parent-death signal
// guards it from before its exec (process.cpp says when); such a member
// dies with its creator, which is why kill-on-close cannot be taken back
// from a job that holds one.
//
// Processes that a job's process creates do not belong to the job: only the
// assigned process is killed, not its children or its process group. That is
// the silent breakaway that JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK asks for;
// without that limit Windows would keep the descendants in the job, which
// this layer does not follow.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
// This glibc's <sys/pidfd.h> lacks the C linkage guards of its other headers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

namespace vopa {

struct job_member {
    pid_t pid;
    int pidfd;                      // the job's own, close-on-exec; -1 without pidfds
    unsigned long long start;       // without pidfds: the process's start time
    bool dies_with_creator = false; // created inside a job, guarded by its death signal
    pid_t watchdog = -1;            // under kill-on-close
    int watchdog_socket = -1;       // the job's end
    void *watchdog_stack = nullptr; // a watchdog that shares this memory
};

struct job_object : kernel_object {
    DWORD limit_flags = 0;
    std::vector<job_member> members;
    ~job_object() override;
};

// Written for the watchdog: system calls only.
const char *proc_stat_fields(pid_t pid, char *buffer, size_t size) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned v = (unsigned)pid; n == 0 || v; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    size_t at = 6;
    while (n)
        path[at++] = digits[--n];
    memcpy(path + at, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    ssize_t len = read(fd, buffer, size - 1);
    close(fd);
    if (len <= 0)
        return nullptr;
    buffer[len] = '\0';
    // The name may hold ')' and ' ': its end is the last ')'.
    const char *p = strrchr(buffer, ')');
    if (!p || p[1] != ' ')
        return nullptr;
    return p + 2;
}

} // namespace vopa

namespace {

using vopa::job_member;
using vopa::job_object;

// The stack of a watchdog that shares this process's memory.
constexpr size_t shared_watch_stack = 16 * 1024;

// Limits that hold here. Breakaway is what every child does anyway, and a
// process that faults ends at once on Linux, without a dialog, as
// JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION asks. Time, memory, working
// set, process count, affinity and scheduling limits are refused rather than
// silently not enforced.
constexpr DWORD honoured_limits =
    JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK |
    JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
// The limits that the basic limit record can carry; the others need the
// extended record.
constexpr DWORD basic_limits = 0x000000ff;

// One byte on the socket lets the watchdog go without killing: the job no
// longer kills on close.
constexpr char release_byte = 'r';

// The start time of a process, from /proc/<pid>/stat, 0 when there is no
// such process; ended tells whether it has ended and waits to be collected.
unsigned long long start_time_of(pid_t pid, bool &ended) {
    char stat[1024];
    // The state (field 3), and then field 22.
    const char *p = vopa::proc_stat_fields(pid, stat, sizeof stat);
    if (!p)
        return 0;
    ended = *p == 'Z' || *p == 'X';
    for (int field = 3; field < 22 && *p; p++)
        field += *p == ' ';
    unsigned long long start = 0;
    while (*p >= '0' && *p <= '9')
        start = start * 10 + (unsigned)(*p++ - '0');
    return start;
}

bool has_ended(const job_member &member) {
    if (member.pidfd < 0) {
        bool ended = false;
        return start_time_of(member.pid, ended) != member.start || ended;
    }
    struct pollfd p = {member.pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void kill_member(const job_member &member) {
    if (member.pidfd >= 0)
        pidfd_send_signal(member.pidfd, SIGKILL, nullptr, 0);
    else if (!has_ended(member))
        kill(member.pid, SIGKILL);
}

void close_all_but(int a, int b) {
    unsigned lo = (unsigned)(a < b ? a : b), hi = (unsigned)(a < b ? b : a);
    bool ok = (lo == 0 || close_range(0, lo - 1, 0) == 0) &&
              (hi <= lo + 1 || close_range(lo + 1, hi - 1, 0) == 0) &&
              close_range(hi + 1, ~0U, 0) == 0;
    if (!ok) // kernels before 5.9
        for (unsigned fd = 0; fd < 65536; fd++)
            if (fd != lo && fd != hi)
                close((int)fd);
}

// The watchdog, in the forked copy of the job's holder: system calls only.
// It starts with every signal blocked, so that none can end it before it is
// set up.
[[noreturn]] void watch(const job_member &member, int socket) {
    // Out of the holder's session and process group, so that the terminal's
    // Ctrl+C, quit key and hang-up, which go to the holder's group, cannot
    // end the watchdog before the holder. The signals that are commonly sent to
    // whole groups or to every process are ignored as well: the watchdog is
    // what must outlive the holder. SIGKILL still ends it.
    setsid();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "vopa-job");
    // Holds no terminal, no pipe of the child's and no directory busy.
    close_all_but(member.pidfd >= 0 ? member.pidfd : socket, socket);
    if (chdir("/") != 0) {
        // The directory only matters for unmounting; the watch goes on.
    }
    bool by_pidfd = member.pidfd >= 0;
    for (;;) {
        struct pollfd fds[2] = {{socket, POLLIN, 0}, {member.pidfd, POLLIN, 0}};
        int ready = poll(fds, by_pidfd ? 2 : 1, by_pidfd ? -1 : 100);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (by_pidfd ? fds[1].revents != 0 : has_ended(member))
            _exit(0); // the process has ended
        if (ready == 0)
            continue;
        char c;
        ssize_t n = read(socket, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            kill_member(member);
        _exit(0);
    }
}

#if defined(__x86_64__) || defined(__aarch64__)
#define VOPA_SHARED_WATCHDOG 1

// A system call without the C library, which would set errno in the
// holder's thread: -errno on failure.
__attribute__((always_inline)) inline long raw_syscall(long number, long a = 0, long b = 0,
                                                       long c = 0, long d = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
#else
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory", "cc");
    return x0;
#endif
}

// What a shared watchdog needs, at the bottom of its own stack.
struct shared_watch {
    int pidfd;
    int socket;
};

// The watchdog that shares the holder's memory. Its signals stay blocked
// as they were at the clone, since their handlers are the holder's: the
// terminal's keys and the signals sent to groups cannot end it, SIGKILL
// still can. No sanitizer bookkeeping: its shadow memory is the holder's.
__attribute__((no_sanitize("address"), no_sanitize("undefined"))) int watch_shared(void *arg) {
    const int pidfd = static_cast<const shared_watch *>(arg)->pidfd;
    const int socket = static_cast<const shared_watch *>(arg)->socket;
    raw_syscall(SYS_setsid);
    raw_syscall(SYS_prctl, PR_SET_NAME, (long)"vopa-job");
    // Holds no terminal, no pipe of the child's and no directory busy.
    const long lo = pidfd < socket ? pidfd : socket, hi = pidfd < socket ? socket : pidfd;
    if ((lo > 0 && raw_syscall(SYS_close_range, 0, lo - 1, 0) != 0) ||
        (hi > lo + 1 && raw_syscall(SYS_close_range, lo + 1, hi - 1, 0) != 0) ||
        raw_syscall(SYS_close_range, hi + 1, ~0U, 0) != 0) {
        for (long fd = 0; fd < 65536; fd++) // kernels before 5.9
            if (fd != lo && fd != hi)
                raw_syscall(SYS_close, fd);
    }
    raw_syscall(SYS_chdir, (long)"/");
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = socket;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = pidfd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        long ready = raw_syscall(SYS_ppoll, (long)fds, 2, 0, 0);
        if (ready == -EINTR)
            continue;
        if (ready < 0)
            return 1;
        if (fds[1].revents != 0)
            return 0; // the process has ended
        char c;
        long n = raw_syscall(SYS_read, socket, (long)&c, 1);
        if (n == -EINTR)
            continue;
        if (n != 1)
            raw_syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
        return 0;
    }
}

// Starts the shared watchdog: its pid, or -1 when it cannot be had.
pid_t start_shared_watchdog(job_member &member, int socket) {
    void *stack = mmap(nullptr, shared_watch_stack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    auto *watch = static_cast<shared_watch *>(stack);
    watch->pidfd = member.pidfd;
    watch->socket = socket;
    pid_t pid = clone(watch_shared, static_cast<char *>(stack) + shared_watch_stack,
                      CLONE_VM | SIGCHLD, watch);
    if (pid < 0) {
        munmap(stack, shared_watch_stack);
        return -1;
    }
    member.watchdog_stack = stack;
    return pid;
}
#endif

bool start_watchdog(job_member &member) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        !vopa::pair_above_std(fds)) {
        vopa::set_last_error_from_errno();
        return false;
    }
    // A hang-up or Ctrl+C of the holder's group that came between the start
    // and the watchdog leaving the group would end both.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = -1;
#ifdef VOPA_SHARED_WATCHDOG
    if (member.pidfd >= 0)
        pid = start_shared_watchdog(member, fds[0]);
#endif
    if (pid < 0) {
        pid = fork();
        if (pid == 0)
            watch(member, fds[0]);
    }
    int start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        SetLastError(vopa::win32_error_from_errno(start_errno));
        return false;
    }
    member.watchdog = pid;
    member.watchdog_socket = fds[1];
    return true;
}

// Ends a member's watchdog, which kills the process unless released, and
// collects it: it exits as soon as it reads the socket.
void stop_watchdog(job_member &member, bool release) {
    if (member.watchdog < 0)
        return;
    // MSG_NOSIGNAL: a watchdog that has already gone raises no SIGPIPE here.
    if (release)
        send(member.watchdog_socket, &release_byte, 1, MSG_NOSIGNAL);
    close(member.watchdog_socket);
    while (waitpid(member.watchdog, nullptr, 0) < 0 && errno == EINTR)
        ;
    // Its stack is free once it has ended.
    if (member.watchdog_stack)
        munmap(member.watchdog_stack, shared_watch_stack);
    member.watchdog = -1;
    member.watchdog_socket = -1;
    member.watchdog_stack = nullptr;
}

// Members whose process has ended need nothing more; forgetting them keeps a
// long-lived job from collecting descriptors and finished watchdogs.
void forget_ended_members(job_object &job) {
    for (size_t i = 0; i < job.members.size();) {
        job_member &member = job.members[i];
        if (!has_ended(member)) {
            i++;
            continue;
        }
        stop_watchdog(member, true);
        if (member.pidfd >= 0)
            close(member.pidfd);
        job.members.erase(job.members.begin() + (ptrdiff_t)i);
    }
}

} // namespace

vopa::job_object::~job_object() {
    bool kill = limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    for (job_member &member : members) {
        // Killed here at once, so that the processes are gone when
        // CloseHandle returns; the watchdog, seeing its socket close, would do
        // the same a moment later.
        if (kill)
            kill_member(member);
        stop_watchdog(member, false);
        if (member.pidfd >= 0)
            close(member.pidfd);
    }
}

vopa::job_object *vopa::job_of(HANDLE handle) {
    return handle_object_as<job_object>(handle);
}

bool vopa::kills_on_close(const job_object &job) {
    return job.limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
}

// Called while the new process has not yet run any code of its own: either
// its death signal guards it already, or it waits for the watchdog that
// starts here.
bool vopa::join_created_process(job_object &job, const process_object &process,
                                bool dies_with_creator) {
    forget_ended_members(job);
    job_member member = {process.pid, -1, 0};
    member.dies_with_creator = dies_with_creator;
    if (process.pidfd >= 0) {
        member.pidfd = fcntl(process.pidfd, F_DUPFD_CLOEXEC, 3);
        if (member.pidfd < 0) {
            set_last_error_from_errno();
            return false;
        }
    } else {
        // Not yet collected, so its start time names it.
        bool ended = false;
        member.start = start_time_of(process.pid, ended);
    }
    if (kills_on_close(job) && !dies_with_creator && !start_watchdog(member)) {
        if (member.pidfd >= 0)
            close(member.pidfd);
        return false;
    }
    job.members.push_back(member);
    return true;
}

// Named jobs are shared between processes through the object namespace,
// which this layer does not have. A job handle is no descriptor, so the
// security attributes' inheritance has nothing to act on.
extern "C" HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName) {
    (void)lpJobAttributes;
    if (lpName && *lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return vopa::new_handle(std::make_unique<job_object>());
}

extern "C" BOOL WINAPI SetInformationJobObject(HANDLE hJob,
                                               JOBOBJECTINFOCLASS JobObjectInformationClass,
                                               LPVOID lpJobObjectInformation,
                                               DWORD cbJobObjectInformationLength) {
    auto *job = vopa::handle_object_as<job_object>(hJob);
    if (!job)
        return FALSE;
    if (!lpJobObjectInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD flags;
    switch (JobObjectInformationClass) {
    case JobObjectBasicLimitInformation:
        if (cbJobObjectInformationLength != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        flags =
            static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION *>(lpJobObjectInformation)->LimitFlags;
        if (flags & ~basic_limits) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The basic record sets the basic limits and leaves the others.
        flags |= job->limit_flags & ~basic_limits;
        break;
    case JobObjectExtendedLimitInformation:
        if (cbJobObjectInformationLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(lpJobObjectInformation)
                    ->BasicLimitInformation.LimitFlags;
        break;
    case JobObjectBasicUIRestrictions:
    case JobObjectSecurityLimitInformation:
    case JobObjectEndOfJobTimeInformation:
    case JobObjectAssociateCompletionPortInformation:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    default: // the accounting classes can only be queried
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags & ~honoured_limits) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }

    bool kill_before = job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    bool kill_after = flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (kill_after && !kill_before) {
        for (job_member &member : job->members) {
            if (member.dies_with_creator)
                continue; // guarded already
            if (!start_watchdog(member)) {
                DWORD error = GetLastError();
                for (job_member &started : job->members)
                    stop_watchdog(started, true);
                SetLastError(error);
                return FALSE;
            }
        }
    } else if (kill_before && !kill_after) {
        // The death signal of a process created inside the job cannot be
        // taken back from outside it: it would still die with its creator.
        forget_ended_members(*job);
        for (const job_member &member : job->members) {
            if (member.dies_with_creator) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return FALSE;
            }
        }
        for (job_member &member : job->members)
            stop_watchdog(member, true);
    }
    job->limit_flags = flags;
    return TRUE;
}

// A process that has already ended cannot join a job, as on Windows.
extern "C" BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
    auto *job = vopa::handle_object_as<job_object>(hJob);
    if (!job)
        return FALSE;
    auto *process = vopa::handle_object_as<vopa::process_object>(hProcess);
    if (!process)
        return FALSE;
    if (process->exited) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    forget_ended_members(*job);
    for (const job_member &member : job->members)
        if (member.pid == process->pid)
            return TRUE;

    // The process is this process's unreaped child, so neither pidfd_open
    // nor its start time can name another one that reused its pid.
    int pidfd = process->pidfd >= 0 ? fcntl(process->pidfd, F_DUPFD_CLOEXEC, 3)
                                    : vopa::above_std(pidfd_open(process->pid, 0));
    job_member member = {process->pid, pidfd, 0};
    if (pidfd < 0) {
        if (errno != ENOSYS) {
            vopa::set_last_error_from_errno();
            return FALSE;
        }
        bool ended = false;
        member.start = start_time_of(process->pid, ended);
        if (member.start == 0) {
            SetLastError(ERROR_ACCESS_DENIED); // collected by someone else
            return FALSE;
        }
    }
    if ((job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) && !start_watchdog(member)) {
        if (pidfd >= 0)
            close(pidfd);
        return FALSE;
    }
    job->members.push_back(member);
    return TRUE;
}
