// The code that runs in a new process between its clone and its execve or
// exit: the spawn's child, which runs the program, and the job's watchdog,
// which ends a job's process when the job goes.
//
// Both share this process's memory (CLONE_VM) wherever the kernel lets
// them, so they keep one discipline:
// - System calls are made directly, never through the C library: its
//   wrappers write errno into the creator's thread-local storage, may take
//   a lock that another thread of the creator holds, and a lazily bound one
//   would run the dynamic linker on the child's stack. The program is linked
//   with immediate binding all the same, and a test holds this file's
//   undefined symbols to a short list.
// - Nothing is allocated: the heap is the creator's, in use by its threads.
// - No sanitizer instrumentation (this file is built without it): its shadow
//   memory and stack records are the creator's.
// - A stack mapped for the child, with a guard page, for both.
// - A child that fails writes one report (its step and errno) to a
//   descriptor its creator reads, and exits with 127.
#include "kernel32/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

namespace {

#if defined(__x86_64__)
// A system call: its result, or -errno.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

// clone or clone3 (number) with its first two arguments, the child on the
// stack they give, where it calls fn(arg) and exits with its result, never
// coming back here. The child starts with the caller's registers but rax
// and rsp, so fn and arg travel in callee-saved registers. Returns the pid,
// or -errno.
long clone_calling(long number, long a, long b, int (*fn)(void *), void *arg) {
    long result;
    register long r10 asm("r10") = 0; // child_tid
    register long r8 asm("r8") = 0;   // tls
    register long r12 asm("r12") = (long)fn;
    register long r13 asm("r13") = (long)arg;
    asm volatile("syscall\n\t"
                 "test %%rax, %%rax\n\t"
                 "jnz 1f\n\t"
                 "xor %%ebp, %%ebp\n\t"
                 "mov %%r13, %%rdi\n\t"
                 "call *%%r12\n\t"
                 "mov %%eax, %%edi\n\t"
                 "mov %[exit], %%eax\n\t"
                 "syscall\n\t"
                 "1:"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(0), "r"(r10), "r"(r8), "r"(r12),
                   "r"(r13), [exit] "i"(SYS_exit)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc 0"
                 : "+r"(x0)
                 : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                 : "memory", "cc");
    return x0;
}

// As on x86-64; fn and arg travel in x19 and x20.
long clone_calling(long number, long a, long b, int (*fn)(void *), void *arg) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = 0; // parent_tid
    register long x3 asm("x3") = 0; // tls
    register long x4 asm("x4") = 0; // child_tid
    register long x19 asm("x19") = (long)fn;
    register long x20 asm("x20") = (long)arg;
    asm volatile("svc 0\n\t"
                 "cbnz x0, 1f\n\t"
                 "mov x29, xzr\n\t"
                 "mov x30, xzr\n\t"
                 "mov x0, x20\n\t"
                 "blr x19\n\t"
                 "mov x8, %[exit]\n\t"
                 "svc 0\n\t"
                 "1:"
                 : "+r"(x0)
                 : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x19),
                   "r"(x20), [exit] "i"(SYS_exit)
                 : "memory", "cc");
    return x0;
}
#else
#error "the child's system calls are written for x86-64 and AArch64"
#endif

// The kernel's own record of a signal's action, which rt_sigaction takes;
// the C library's differs from it.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr long kernel_sigset_size = sizeof(unsigned long);
constexpr int highest_signal = 64;

// This much of it, without the C library's string functions.
size_t length_of(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

[[noreturn]] void child_exit(int code) {
    for (;;)
        raw_syscall(SYS_exit, code);
}

void report(int fd, int step, long err) {
    vopa::child_report r = {step, (int)-err};
    raw_syscall(SYS_write, fd, (long)&r, sizeof r);
}

// The one way a child fails: the report, then exit code 127.
[[noreturn]] void child_failed(int fd, int step, long err) {
    report(fd, step, err);
    child_exit(127);
}

// Closes every descriptor from first on but keep (-1: none).
void close_from(unsigned first, int keep) {
    unsigned k = keep < 0 ? ~0U : (unsigned)keep;
    bool closed = keep < 0 || k < first
                      ? raw_syscall(SYS_close_range, first, ~0U, 0) == 0
                      : (k == first || raw_syscall(SYS_close_range, first, k - 1, 0) == 0) &&
                            raw_syscall(SYS_close_range, k + 1, ~0U, 0) == 0;
    if (closed)
        return;
    // Kernels before 5.9: one by one, up to the limit of descriptors.
    struct rlimit files;
    unsigned max_fd =
        raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, (long)&files) == 0 && files.rlim_cur < 65536
            ? (unsigned)files.rlim_cur
            : 65536;
    for (unsigned fd = first; fd < max_fd; fd++)
        if (fd != k)
            raw_syscall(SYS_close, fd);
}

// ---------------------------------------------------------------- the spawn

int spawned_child(void *arg) {
    const vopa::spawn_request &r = *static_cast<const vopa::spawn_request *>(arg);

    if (r.death_signal) {
        long err = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (err != 0)
            child_failed(r.error_pipe, vopa::step_death_signal, err);
        // A creator that died before the signal was set has no one to tell.
        if (raw_syscall(SYS_getppid) != r.creator)
            child_exit(127);
    }
    // The creator's handlers are addresses in the creator's program, which
    // must not run here once the mask opens before execve: back to the
    // defaults, unless clone3 gave the child the defaults already. Ignored
    // signals stay ignored, as execve keeps them.
    for (int sig = 1; sig <= highest_signal && !r.handlers_cleared; sig++) {
        kernel_sigaction action;
        if (sig == SIGKILL || sig == SIGSTOP ||
            raw_syscall(SYS_rt_sigaction, sig, 0, (long)&action, kernel_sigset_size) != 0)
            continue;
        if (action.handler == SIG_IGN || action.handler == SIG_DFL)
            continue;
        action.handler = SIG_DFL;
        action.flags = 0;
        raw_syscall(SYS_rt_sigaction, sig, (long)&action, 0, kernel_sigset_size);
    }
    if (r.ignore_interrupt) {
        kernel_sigaction ignore = {SIG_IGN, 0, nullptr, 0};
        raw_syscall(SYS_rt_sigaction, SIGINT, (long)&ignore, 0, kernel_sigset_size);
    }
    if (r.new_session)
        raw_syscall(SYS_setsid);
    // A rise that may not be had is dropped, and the inherited value stays:
    // the creator is told, and the program runs all the same.
    if (r.set_nice) {
        long err = raw_syscall(SYS_setpriority, PRIO_PROCESS, 0, r.nice);
        if (err != 0 && r.fall_back_to_high)
            err = raw_syscall(SYS_setpriority, PRIO_PROCESS, 0, vopa::high_priority_nice);
        if (err != 0)
            report(r.error_pipe, vopa::step_priority, err);
    }
    if (r.directory) {
        long err = raw_syscall(SYS_chdir, (long)r.directory);
        if (err != 0)
            child_failed(r.error_pipe, vopa::step_directory, err);
    }
    for (int i = 0; i < 3; i++) {
        if (r.std_fds[i] < 0)
            continue;
        long err = raw_syscall(SYS_dup3, r.std_fds[i], i, 0);
        if (err < 0)
            child_failed(r.error_pipe, vopa::step_std_handles, err);
    }
    if (r.pass_on > 2) {
        long err = raw_syscall(SYS_fcntl, r.pass_on, F_SETFD, 0);
        if (err < 0)
            child_failed(r.error_pipe, vopa::step_std_handles, err);
    }
    if (r.go_pipe >= 0) {
        raw_syscall(SYS_close, r.go_writer);
        char go;
        long n;
        do
            n = raw_syscall(SYS_read, r.go_pipe, (long)&go, 1);
        while (n == -EINTR);
        if (n != 1)
            child_exit(127); // the creator gave up, or died
    }
    // Only the standard handles go to the child; the error pipe closes
    // itself at execve. Every descriptor of the layer's is above 2.
    if (!r.inherit_all)
        close_from(3, r.error_pipe);
    if (r.pid_digits) {
        // The string's room, written from the first digit: the child's own
        // pid, which only the child knows before its program runs.
        char digits[16];
        int n = 0;
        for (unsigned v = (unsigned)raw_syscall(SYS_getpid); n == 0 || v; v /= 10)
            digits[n++] = (char)('0' + v % 10);
        char *at = r.pid_digits;
        while (n)
            *at++ = digits[--n];
        *at = '\0';
    }
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, (long)&r.mask, 0, kernel_sigset_size);
    long err = raw_syscall(SYS_execve, (long)r.path, (long)r.argv, (long)r.envp);
    child_failed(r.error_pipe, vopa::step_exec, err);
}

// ---------------------------------------------------------------- the watchdog

unsigned long long start_time_in(const char *fields) {
    const char *p = fields;
    for (int field = 3; field < 22 && *p; p++)
        field += *p == ' ';
    unsigned long long start = 0;
    while (*p >= '0' && *p <= '9')
        start = start * 10 + (unsigned)(*p++ - '0');
    return start;
}

// Whether the watched process has ended, for a watchdog without a pidfd.
bool watched_ended(const vopa::watch_request &w) {
    bool ended = false;
    return vopa::proc_start_time(w.pid, ended) != w.start || ended;
}

// Its signals stay blocked as they were at the clone, since their handlers
// are the holder's: the terminal's keys and the signals sent to groups or
// to every process cannot end it, SIGKILL still can. It leaves the holder's
// session and process group, so that a hang-up of the terminal is not sent
// to it either: the watchdog is what must outlive the holder.
int watchdog(void *arg) {
    const vopa::watch_request w = *static_cast<const vopa::watch_request *>(arg);
    raw_syscall(SYS_setsid);
    raw_syscall(SYS_prctl, PR_SET_NAME, (long)"vopa-job");
    // Holds no terminal, no pipe of the child's and no directory busy.
    const bool by_pidfd = w.pidfd >= 0;
    int lo = by_pidfd && w.pidfd < w.socket ? w.pidfd : w.socket;
    int hi = by_pidfd && w.pidfd > w.socket ? w.pidfd : w.socket;
    if (lo > 0 && raw_syscall(SYS_close_range, 0, lo - 1, 0) != 0) {
        for (int fd = 0; fd < lo; fd++) // kernels before 5.9
            raw_syscall(SYS_close, fd);
    }
    close_from((unsigned)lo + 1, hi == lo ? -1 : hi);
    raw_syscall(SYS_chdir, (long)"/"); // only for unmounting: the watch goes on without
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = w.socket;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = w.pidfd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        // Without a pidfd the process is looked at every 100 ms.
        struct timespec pause = {0, 100 * 1000000};
        long ready = raw_syscall(SYS_ppoll, (long)fds, by_pidfd ? 2 : 1,
                                 by_pidfd ? 0 : (long)&pause, 0, kernel_sigset_size);
        if (ready == -EINTR)
            continue;
        if (ready < 0)
            child_failed(w.socket, vopa::step_watch, ready);
        if (by_pidfd ? fds[1].revents != 0 : watched_ended(w))
            return 0; // the process has ended
        if (ready == 0)
            continue;
        char c;
        long n = raw_syscall(SYS_read, w.socket, (long)&c, 1);
        if (n == -EINTR)
            continue;
        // One byte releases the process; end of file is the job's end.
        if (n != 1) {
            if (by_pidfd)
                raw_syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, 0, 0);
            else if (!watched_ended(w))
                raw_syscall(SYS_kill, w.pid, SIGKILL);
        }
        return 0;
    }
}

// clone with the child on a stack whose top is given.
long clone_on(unsigned long flags, char *top, int (*fn)(void *), void *arg) {
    return clone_calling(SYS_clone, (long)flags, (long)top, fn, arg);
}

// The arguments of clone3 up to the version that brought
// CLONE_CLEAR_SIGHAND (Linux 5.5).
struct clone3_args {
    unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};
constexpr unsigned long long clear_handlers = 0x100000000ULL; // CLONE_CLEAR_SIGHAND

// Whether a clone that shares memory is refused here as such: a seccomp
// filter, or a tool such as valgrind that runs no such child.
bool sharing_refused(long err) {
    return err == -EINVAL || err == -ENOSYS || err == -EPERM;
}

} // namespace

const char *vopa::child_step_call(int step) {
    switch (step) {
    case step_death_signal:
        return "prctl(PR_SET_PDEATHSIG)";
    case step_priority:
        return "setpriority";
    case step_directory:
        return "chdir";
    case step_std_handles:
        return "dup3";
    case step_exec:
        return "execve";
    case step_watch:
        return "ppoll";
    default:
        return "?";
    }
}

int vopa::map_child_stack(child_stack &stack) {
    size_t page = 4096;
    size_t size = (child_stack_usable + page - 1) / page * page + page;
    long mapping = raw_syscall(SYS_mmap, 0, (long)size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping < 0 && mapping > -4096)
        return (int)-mapping;
    // The lowest page stays unmapped for reads and writes: a child that
    // overruns its stack faults instead of writing into other memory.
    raw_syscall(SYS_mprotect, mapping, (long)page, PROT_NONE);
    stack.mapping = (void *)mapping;
    stack.size = size;
    return 0;
}

void vopa::unmap_child_stack(child_stack &stack) {
    if (stack.mapping)
        raw_syscall(SYS_munmap, (long)stack.mapping, (long)stack.size);
    stack.mapping = nullptr;
    stack.size = 0;
}

long vopa::start_spawn_child(spawn_request &r, child_stack &stack) {
    char *top = static_cast<char *>(stack.mapping) + stack.size;
    // A child that waits for its go is a copy: the creator's thread runs on
    // meanwhile. Any other borrows this memory until its execve, and the
    // creator's thread waits until then (CLONE_VFORK).
    r.handlers_cleared = false;
    if (r.go_pipe >= 0)
        return clone_on(SIGCHLD, top, spawned_child, &r);
    // clone3 gives the child default handlers, which then has no 64 of them
    // to look at on the way its creator waits for; kernels before 5.5,
    // seccomp filters and valgrind refuse it.
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_VFORK | clear_handlers;
    args.exit_signal = SIGCHLD;
    args.stack = (unsigned long long)stack.mapping;
    args.stack_size = stack.size;
    r.handlers_cleared = true;
    long pid = clone_calling(SYS_clone3, (long)&args, sizeof args, spawned_child, &r);
    if (pid >= 0 || (pid != -ENOSYS && pid != -EINVAL && pid != -EPERM && pid != -E2BIG))
        return pid;
    r.handlers_cleared = false;
    pid = clone_on(CLONE_VM | CLONE_VFORK | SIGCHLD, top, spawned_child, &r);
    if (pid < 0 && sharing_refused(pid))
        pid = clone_on(SIGCHLD, top, spawned_child, &r);
    return pid;
}

long vopa::start_watchdog_child(const watch_request &w, child_stack &stack) {
    char *top = static_cast<char *>(stack.mapping) + stack.size;
    // The request at the top of the stack, where the child reads it: the
    // caller's copy may be gone by then.
    top -= (sizeof w + 15) / 16 * 16;
    *reinterpret_cast<watch_request *>(top) = w;
    long pid = clone_on(CLONE_VM | SIGCHLD, top, watchdog, top);
    if (pid < 0 && sharing_refused(pid))
        pid = clone_on(SIGCHLD, top, watchdog, top);
    return pid;
}

const char *vopa::proc_stat_fields(pid_t pid, char *buffer, size_t size) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned v = (unsigned)pid; n == 0 || v; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    size_t at = length_of(path);
    while (n)
        path[at++] = digits[--n];
    for (const char *tail = "/stat"; *tail;)
        path[at++] = *tail++;
    path[at] = '\0';
    long fd = raw_syscall(SYS_openat, AT_FDCWD, (long)path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    long len = raw_syscall(SYS_read, fd, (long)buffer, (long)size - 1);
    raw_syscall(SYS_close, fd);
    if (len <= 0)
        return nullptr;
    buffer[len] = '\0';
    // The name may hold ')' and ' ': its end is the last ')'.
    const char *end = nullptr;
    for (const char *p = buffer; *p; p++)
        if (*p == ')')
            end = p;
    if (!end || end[1] != ' ')
        return nullptr;
    return end + 2;
}

unsigned long long vopa::proc_start_time(pid_t pid, bool &ended) {
    char stat[1024];
    const char *fields = proc_stat_fields(pid, stat, sizeof stat);
    if (!fields)
        return 0;
    ended = *fields == 'Z' || *fields == 'X';
    return start_time_in(fields);
}
