// Processes: what kind of image a file is, the attribute list, CreateProcessW
// over clone and execve, waits and exit codes.
#include <windows.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
// This glibc's <sys/pidfd.h> lacks the C linkage guards of its other headers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel32/create_process.h"
#include "kernel32/handle.h"
#include "kernel32/image.h"
#include "ntdll/ntdll.h"

// The caller's block is opaque: a header, then one entry for each attribute
// that InitializeProcThreadAttributeList made room for.
struct _PROC_THREAD_ATTRIBUTE_LIST {
    DWORD capacity;
    DWORD count;
};

namespace {

// ---------------------------------------------------------------- images

enum class image_kind { none, elf, dos, pe };

struct image_info {
    image_kind kind = image_kind::none;
    bool wide = false;   // a 64-bit ELF class or a PE32+ optional header
    bool script = false; // reached through "#!" lines
    bool machine_known = false;
    WORD machine = IMAGE_FILE_MACHINE_UNKNOWN; // also for machines Windows has no name for
    // Set-user-ID, set-group-ID or file capabilities somewhere on the way to
    // the image that runs, or not known: its exec changes the credentials,
    // and the kernel then clears the parent-death signal.
    bool privileged = false;
};

// Whether the exec of this file changes the credentials.
bool privileged_file(int fd, const struct stat &st) {
    if ((st.st_mode & S_ISUID) || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return true;
    return fgetxattr(fd, "security.capability", nullptr, 0) >= 0 || errno == ERANGE;
}

// The kernel reads this much of a file to choose a loader, and follows at
// most this many "#!" lines.
constexpr size_t image_head_size = 256;
constexpr int max_interpreter_depth = 4;

unsigned read16(const unsigned char *p, bool big_endian) {
    return big_endian ? (unsigned)p[0] << 8 | p[1] : p[0] | (unsigned)p[1] << 8;
}

uint32_t read32le(const unsigned char *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

WORD machine_from_elf(unsigned e_machine) {
    switch (e_machine) {
    case EM_X86_64:
        return IMAGE_FILE_MACHINE_AMD64;
    case EM_386:
        return IMAGE_FILE_MACHINE_I386;
    case EM_AARCH64:
        return IMAGE_FILE_MACHINE_ARM64;
    case EM_ARM:
        return IMAGE_FILE_MACHINE_ARMNT;
    default:
        return IMAGE_FILE_MACHINE_UNKNOWN;
    }
}

bool executable(const std::string &path) {
    return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The interpreter of a "#!" line: the first word after the "#!".
std::string interpreter_of(const unsigned char *head, size_t n) {
    size_t i = 2;
    while (i < n && (head[i] == ' ' || head[i] == '\t'))
        i++;
    size_t start = i;
    while (i < n && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != '\0')
        i++;
    return std::string((const char *)head + start, i - start);
}

// What the start of a file says it is. Returns 0, or the errno that stopped
// it: that of opening the file (or an interpreter, when info.script is set),
// EISDIR for a directory, ENOEXEC for a file that is no image.
// The file's status goes to *top, when given, once it is known to be a
// regular file; its first bytes, up to first->size() of them, to *first,
// when given (which is left empty where nothing was read).
int inspect_image(const std::string &path, image_info &info, int depth, struct stat *top = nullptr,
                  std::string *first = nullptr) {
    size_t first_size = first ? first->size() : 0;
    if (first)
        first->clear();
    // O_NONBLOCK: a FIFO must not hang the question.
    int fd = vopa::above_std(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd < 0) {
        info.privileged = true; // it cannot be told
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC;
    }
    if (privileged_file(fd, st))
        info.privileged = true;
    if (top)
        *top = st;
    // One read serves both: a caller that wants more of the head than the
    // kernel looks at gets it without opening the file again.
    unsigned char own_head[image_head_size];
    unsigned char *head = own_head;
    if (first_size > image_head_size) {
        first->resize(first_size);
        head = (unsigned char *)first->data();
    }
    ssize_t n = pread(fd, head, std::max(first_size, image_head_size), 0);
    if (n < 0) {
        int err = errno;
        if (first)
            first->clear();
        close(fd);
        return err;
    }
    if (head != own_head)
        first->resize((size_t)n);
    else if (first)
        first->assign((const char *)head, std::min((size_t)n, first_size));
    // What the kernel would see.
    n = std::min(n, (ssize_t)image_head_size);
    int result = ENOEXEC;
    if (n >= EI_NIDENT + 4 && memcmp(head, ELFMAG, SELFMAG) == 0) {
        info.kind = image_kind::elf;
        info.wide = head[EI_CLASS] == ELFCLASS64;
        // e_machine follows e_type, in the byte order of the image.
        info.machine = machine_from_elf(read16(head + EI_NIDENT + 2, head[EI_DATA] == ELFDATA2MSB));
        info.machine_known = true;
        result = 0;
    } else if (n >= 2 && head[0] == 'M' && head[1] == 'Z') {
        // An MZ header is a DOS image unless e_lfanew leads to a PE header.
        info.kind = image_kind::dos;
        result = 0;
        unsigned char pe[26];
        if (n >= 0x40 && pread(fd, pe, sizeof pe, read32le(head + 0x3c)) == sizeof pe &&
            memcmp(pe, "PE\0\0", 4) == 0) {
            info.kind = image_kind::pe;
            info.machine = (WORD)read16(pe + 4, false);
            info.machine_known = true;
            info.wide = read16(pe + 24, false) == 0x20b; // the PE32+ magic
        }
    } else if (n >= 2 && head[0] == '#' && head[1] == '!') {
        std::string interpreter = interpreter_of(head, (size_t)n);
        info.script = true;
        if (depth >= max_interpreter_depth)
            result = ELOOP;
        else if (interpreter.empty())
            result = ENOEXEC;
        else if (!executable(interpreter))
            result = errno;
        else {
            result = inspect_image(interpreter, info, depth + 1);
            if (result == 0 && info.kind != image_kind::elf)
                result = ENOEXEC;
        }
    }
    close(fd);
    return result;
}

// A launch asks about its image twice: GetBinaryTypeW decides that it is
// one, then CreateProcessW needs the same answer. The last answer is kept
// for the question that follows, and given again only while the file is the
// same (device, inode, size, modification and change times, which a chmod,
// a rewrite or new capabilities all move); a script is read again, since
// its interpreter is another file.
struct kept_image {
    std::string path;
    struct stat st;
    image_info info;
    int err;
};
std::mutex kept_lock;
kept_image *kept = nullptr; // made on first use: nothing to set up at start-up

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void keep_image(const std::string &path, const struct stat &st, const image_info &info, int err) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (info.script) {
        if (kept)
            kept->path.clear();
        return;
    }
    if (!kept)
        kept = new kept_image;
    kept->path = path;
    kept->st = st;
    kept->info = info;
    kept->err = err;
}

// The kept answer about path, used up; false when there is none for the
// file as it is now.
bool recall_image(const std::string &path, image_info &info, int &err) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept || kept->path.empty() || kept->path != path)
        return false;
    struct stat st;
    bool same = stat(path.c_str(), &st) == 0 && same_file(st, kept->st);
    if (same) {
        info = kept->info;
        err = kept->err;
    }
    kept->path.clear();
    return same;
}

// ---------------------------------------------------------------- attribute lists

struct proc_thread_attribute {
    DWORD_PTR attribute;
    PVOID value; // the caller's, read when the process is created
    SIZE_T size;
};

SIZE_T attribute_list_size(DWORD count) {
    return sizeof(_PROC_THREAD_ATTRIBUTE_LIST) + count * sizeof(proc_thread_attribute);
}

proc_thread_attribute *attributes_of(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    return reinterpret_cast<proc_thread_attribute *>(reinterpret_cast<char *>(list) +
                                                     sizeof(_PROC_THREAD_ATTRIBUTE_LIST));
}

// The attribute list of the startup information, or null.
LPPROC_THREAD_ATTRIBUTE_LIST attributes_in(DWORD flags, const STARTUPINFOW *si) {
    if (!(flags & EXTENDED_STARTUPINFO_PRESENT) || si->cb < sizeof(STARTUPINFOEXW))
        return nullptr;
    return reinterpret_cast<const STARTUPINFOEXW *>(si)->lpAttributeList;
}

const proc_thread_attribute *find_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                            DWORD_PTR attribute) {
    const proc_thread_attribute *entries = list ? attributes_of(list) : nullptr;
    for (DWORD i = 0; list && i < list->count; i++)
        if (entries[i].attribute == attribute)
            return &entries[i];
    return nullptr;
}

// The machine that the attribute list forces, or IMAGE_FILE_MACHINE_UNKNOWN.
WORD forced_machine(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    const proc_thread_attribute *entry = find_attribute(list, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE);
    return entry ? *static_cast<const WORD *>(entry->value) : IMAGE_FILE_MACHINE_UNKNOWN;
}

// The jobs that the process is to be created in. False, with
// ERROR_INVALID_HANDLE, when one of the handles is no job.
bool jobs_in(LPPROC_THREAD_ATTRIBUTE_LIST list, std::vector<vopa::job_object *> &jobs) {
    const proc_thread_attribute *entry = find_attribute(list, PROC_THREAD_ATTRIBUTE_JOB_LIST);
    if (!entry)
        return true;
    const HANDLE *handles = static_cast<const HANDLE *>(entry->value);
    for (SIZE_T i = 0; i < entry->size / sizeof(HANDLE); i++) {
        vopa::job_object *job = vopa::job_of(handles[i]);
        if (!job)
            return false;
        jobs.push_back(job);
    }
    return true;
}

// ---------------------------------------------------------------- the child

// Everything the new process needs, prepared beforehand: between clone and
// execve the child shares this process's memory and may only make system
// calls.
struct spawn_request {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *directory; // null: this process's
    int nice;              // used when set_nice
    bool set_nice;
    bool fall_back_to_high; // a real-time request that may not be had
    bool new_session;
    bool ignore_interrupt;
    bool inherit_all;
    // Guarded from its first instruction: the child dies with the creating
    // thread (its parent-death signal), which must still be there once the
    // signal is set.
    bool death_signal;
    pid_t creator;
    // The child waits for a byte on this pipe (or its end of file, when the
    // creator died) before it runs the program: a watchdog starts meanwhile.
    int go_pipe;           // read end, -1: no waiting
    int go_writer;         // the creator's end, closed in the child
    int std_fds[3];        // -1: keep the descriptor; else one >= 3 to move there
    bool handlers_cleared; // the clone gave the child default handlers
    int error_pipe;        // close-on-exec write end
    sigset_t mask;         // the signal mask to run the program with
    char *pid_digits;      // room for the child's pid in an environment string, or null
};

// What the child writes to the error pipe when it cannot start the program.
struct spawn_failure {
    int in_directory; // chdir failed, not execve
    int err;
};

// The high nice value that Windows' real-time class falls back to.
constexpr int high_priority_nice = -10;

// Runs in the child, on the borrowed stack: no sanitizer bookkeeping, whose
// shadow memory and stack records are the parent's.
#define VOPA_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

[[noreturn]] VOPA_CHILD_CODE void spawn_failed(const spawn_request &r, int in_directory, int err) {
    spawn_failure failure = {in_directory, err};
    ssize_t written = write(r.error_pipe, &failure, sizeof failure);
    (void)written;
    _exit(127);
}

// Runs on a stack of its own in the parent's memory (CLONE_VM), so nothing
// here may allocate or touch the parent's state.
VOPA_CHILD_CODE int spawned_child(void *arg) {
    const spawn_request &r = *static_cast<const spawn_request *>(arg);

    if (r.death_signal) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            spawn_failed(r, 0, errno);
        // A creator that died before the signal was set has no one to tell.
        if (getppid() != r.creator)
            _exit(127);
    }
    // The parent's handlers are addresses in the parent's program: back to
    // the defaults before execve (unless the clone did it already). Ignored
    // signals stay ignored, as execve keeps them.
    for (int sig = 1; sig < NSIG && !r.handlers_cleared; sig++) {
        struct sigaction action;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &action) != 0)
            continue;
        if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL)
            continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        sigaction(sig, &action, nullptr);
    }
    if (r.ignore_interrupt) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, nullptr);
    }
    if (r.new_session)
        setsid();
    // A rise that may not be had is dropped and the inherited value stays.
    if (r.set_nice && setpriority(PRIO_PROCESS, 0, r.nice) != 0 && r.fall_back_to_high)
        setpriority(PRIO_PROCESS, 0, high_priority_nice);
    if (r.directory && chdir(r.directory) != 0)
        spawn_failed(r, 1, errno);
    for (int i = 0; i < 3; i++)
        if (r.std_fds[i] >= 0 && dup2(r.std_fds[i], i) < 0)
            spawn_failed(r, 0, errno);
    if (r.go_pipe >= 0) {
        close(r.go_writer);
        char go;
        ssize_t n;
        do
            n = read(r.go_pipe, &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            _exit(127); // the creator gave up, or died
    }
    if (!r.inherit_all) {
        // Only the standard handles go to the child; the error pipe closes
        // itself at execve. Every descriptor of the layer's is above 2.
        unsigned pipe_fd = (unsigned)r.error_pipe;
        if ((pipe_fd > 3 && close_range(3, pipe_fd - 1, 0) != 0) ||
            close_range(pipe_fd + 1, ~0U, 0) != 0) {
            // Kernels before 5.9.
            struct rlimit files;
            unsigned max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                                  ? (unsigned)files.rlim_cur
                                  : 65536;
            for (unsigned fd = 3; fd < max_fd; fd++)
                if (fd != pipe_fd)
                    close((int)fd);
        }
    }
    if (r.pid_digits) {
        // The string's room, written backwards from the last digit.
        char digits[16];
        int n = 0;
        for (unsigned v = (unsigned)getpid(); n == 0 || v; v /= 10)
            digits[n++] = (char)('0' + v % 10);
        char *at = r.pid_digits;
        while (n)
            *at++ = digits[--n];
        *at = '\0';
    }
    sigprocmask(SIG_SETMASK, &r.mask, nullptr);
    execve(r.path, r.argv, r.envp);
    spawn_failed(r, 0, errno);
}

#if defined(__x86_64__)
// The arguments of clone3 up to the version that brought
// CLONE_CLEAR_SIGHAND (Linux 5.5).
struct clone3_args {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};
constexpr uint64_t clear_handlers = 0x100000000ULL; // CLONE_CLEAR_SIGHAND

// clone3 with the child on a stack of its own, where it calls fn(arg) and
// never comes back here. The child starts with the caller's registers but
// rax and rsp, so fn and arg travel in callee-saved registers. Returns the
// pid, or -errno.
VOPA_CHILD_CODE long clone3_calling(clone3_args *args, int (*fn)(void *), void *arg) {
    long result;
    asm volatile("mov %[fn], %%r12\n\t"
                 "mov %[arg], %%r13\n\t"
                 "syscall\n\t"
                 "test %%rax, %%rax\n\t"
                 "jnz 1f\n\t"
                 "xor %%ebp, %%ebp\n\t"
                 "mov %%r13, %%rdi\n\t"
                 "call *%%r12\n\t"
                 "mov %%eax, %%edi\n\t"
                 "mov $60, %%eax\n\t" // exit
                 "syscall\n\t"
                 "1:"
                 : "=a"(result)
                 : "0"((long)SYS_clone3), "D"(args), "S"(sizeof *args), [fn] "r"(fn), [arg] "r"(arg)
                 : "rcx", "r11", "r12", "r13", "memory");
    return result;
}
#endif

// The child's stack lies in the creator's own frame: the creator's thread
// does not run until the child has called execve or ended (CLONE_VFORK),
// so no stack is mapped for it. The frame is large enough for the child's
// few calls. Where clone3 can give the child default signal handlers, the
// child has no 62 of them to reset; where it cannot (kernels before 5.5,
// seccomp filters that refuse clone3, valgrind), glibc's clone is used.
VOPA_CHILD_CODE pid_t clone_sharing_memory(spawn_request &r) {
    alignas(64) char stack[32 * 1024];
#if defined(__x86_64__)
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_VFORK | clear_handlers;
    args.exit_signal = SIGCHLD;
    args.stack = (uint64_t)(uintptr_t)stack;
    args.stack_size = sizeof stack;
    r.handlers_cleared = true;
    long pid = clone3_calling(&args, spawned_child, &r);
    if (pid >= 0)
        return (pid_t)pid;
    r.handlers_cleared = false;
    if (pid != -ENOSYS && pid != -EINVAL && pid != -EPERM && pid != -E2BIG) {
        errno = (int)-pid;
        return -1;
    }
#endif
    return clone(spawned_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
}

// Starts the child as vfork does, without copying this process: the child
// borrows the memory until execve, and the caller's thread waits until then.
// A child that waits for its go (r.go_pipe) is a copy instead, so that this
// thread runs on meanwhile. Returns the pid, or -1 with the last error set;
// the error pipe's read end is in *report.
pid_t start_child(spawn_request &r, int *report) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0 || !vopa::pair_above_std(pipe_fds)) {
        vopa::set_last_error_from_errno();
        return -1;
    }
    r.error_pipe = pipe_fds[1];

    // No handler of this process may run in the child before it resets them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &r.mask);
    pid_t pid;
    if (r.go_pipe >= 0) {
        pid = fork();
        if (pid == 0)
            spawned_child(&r);
    } else {
        pid = clone_sharing_memory(r);
    }
    int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        SetLastError(vopa::win32_error_from_errno(clone_errno));
        return -1;
    }
    *report = pipe_fds[0];
    return pid;
}

// Waits until the child has run its program or failed to: true, or false
// with the last error set and the child collected.
bool child_started(const spawn_request &r, pid_t pid, int report) {
    // End of file: execve succeeded. Under a tool that turns the clone into
    // a fork the pipe still tells.
    spawn_failure failure;
    ssize_t n;
    do
        n = read(report, &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    close(report);
    if (n != (ssize_t)sizeof failure)
        return true;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    // A working directory that is there but may not be entered is refused
    // access, as Windows says of it; any other is no directory.
    if (failure.in_directory)
        SetLastError(failure.err == EACCES || failure.err == EPERM ? ERROR_ACCESS_DENIED
                                                                   : ERROR_DIRECTORY);
    else
        SetLastError(vopa::win32_error_for_path(failure.err, r.path));
    return false;
}

// Ends a child that its creator gives up, and collects it.
void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
}

// ---------------------------------------------------------------- CreateProcessW's parts

// Priority classes as nice values. Windows takes one class; when several
// bits are set, the lowest of them counts, so that a combination never raises
// a process more than each of its parts.
void choose_nice(DWORD flags, spawn_request &r) {
    r.set_nice = true;
    r.fall_back_to_high = false;
    if (flags & IDLE_PRIORITY_CLASS)
        r.nice = 19;
    else if (flags & BELOW_NORMAL_PRIORITY_CLASS)
        r.nice = 10;
    else if (flags & NORMAL_PRIORITY_CLASS)
        r.nice = 0;
    else if (flags & ABOVE_NORMAL_PRIORITY_CLASS)
        r.nice = -5;
    else if (flags & HIGH_PRIORITY_CLASS)
        r.nice = high_priority_nice;
    else if (flags & REALTIME_PRIORITY_CLASS) {
        // Not a real-time scheduling policy, which could starve the machine:
        // the highest nice value, and without the privilege the high class,
        // as Windows gives the high class then.
        r.nice = -20;
        r.fall_back_to_high = true;
    } else {
        // No class: Windows gives the normal class, unless this process runs
        // below normal, which the child then inherits.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, 0);
        r.nice = 0;
        r.set_nice = errno == 0 && current < 0;
    }
}

// The environment block of the caller, or this process's environment. Names
// that begin with '=' are Windows' per-drive directories, which mean nothing
// to a Unix program; PATH goes back into Unix form.
std::vector<std::string> environment_for_child(LPVOID block, DWORD flags) {
    if (!block)
        return vopa::unix_environment();
    std::vector<std::string> env;
    if (flags & CREATE_UNICODE_ENVIRONMENT) {
        for (const WCHAR *p = static_cast<const WCHAR *>(block); *p; p += wcslen(p) + 1) {
            std::u16string_view entry = p;
            if (entry[0] == u'=')
                continue;
            if (entry.size() > 5 && vopa::equal_nocase(entry.substr(0, 5), u"PATH="))
                env.push_back("PATH=" + vopa::unix_path_list_from_dos(entry.substr(5)));
            else
                env.push_back(vopa::unix_from_utf16(entry));
        }
    } else {
        // The ANSI code page of this layer is the locale's, so narrow strings
        // are the Unix bytes already.
        for (const char *p = static_cast<const char *>(block); *p; p += strlen(p) + 1) {
            std::string_view entry = p;
            if (entry[0] == '=')
                continue;
            if (entry.size() > 5 && strncasecmp(p, "PATH=", 5) == 0)
                env.push_back("PATH=" + vopa::unix_path_list_from_dos(
                                            vopa::utf16_from_unix(entry.substr(5))));
            else
                env.push_back(std::string(entry));
        }
    }
    return env;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// STARTF_USESTDHANDLES: the descriptors of the three handles, each a
// close-on-exec copy above 2 so that moving them into place cannot overwrite
// one another. A handle that is no file gives /dev/null, so that the child
// never finds 0, 1 or 2 closed and reused by the next file it opens.
bool prepare_std_handles(const STARTUPINFOW *si, spawn_request &r, std::vector<int> &to_close) {
    HANDLE handles[3] = {si->hStdInput, si->hStdOutput, si->hStdError};
    for (int i = 0; i < 3; i++) {
        vopa::kernel_object *object = handles[i] && handles[i] != INVALID_HANDLE_VALUE
                                          ? vopa::handle_object(handles[i])
                                          : nullptr;
        auto *file = dynamic_cast<vopa::file_object *>(object);
        int fd = file ? fcntl(file->fd, F_DUPFD_CLOEXEC, 3)
                      : vopa::above_std(open("/dev/null",
                                             i == 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CLOEXEC));
        if (fd < 0) {
            vopa::set_last_error_from_errno();
            return false;
        }
        to_close.push_back(fd);
        r.std_fds[i] = fd;
    }
    return true;
}

// The main thread of a created process. Linux gives no handle on one thread
// of another process, so a wait on it waits for the process to end, which
// is when a program's main thread usually ends too.
struct thread_object : vopa::kernel_object {
    pid_t pid = -1;
    int pidfd = -1;
    ~thread_object() override {
        if (pidfd >= 0)
            close(pidfd);
    }
};

} // namespace

// ---------------------------------------------------------------- GetBinaryTypeW

// Succeeds for what the kernel executes directly: ELF images and "#!" scripts
// with execute permission, a script reporting the type of the ELF image that
// finally runs it. PE and DOS images are recognised as Windows does, whatever
// their permissions, although they cannot start here.
extern "C" BOOL WINAPI GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType) {
    return vopa::binary_type_and_head(lpApplicationName, lpBinaryType, nullptr);
}

BOOL vopa::binary_type_and_head(LPCWSTR lpApplicationName, LPDWORD lpBinaryType,
                                std::string *head) {
    if (!lpApplicationName || !lpBinaryType) {
        if (head)
            head->clear();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string> unix_path = vopa::unix_path_of_name(lpApplicationName);
    if (!unix_path) {
        if (head)
            head->clear();
        return FALSE;
    }
    const std::string &path = *unix_path;
    image_info info;
    struct stat st;
    st.st_ino = 0;
    int err = inspect_image(path, info, 0, &st, head);
    if (st.st_ino && (err == 0 || err == ENOEXEC))
        keep_image(path, st, info, err);
    if (err != 0) {
        // Whatever stopped an interpreter, the file itself is no image.
        SetLastError(err == ENOEXEC || info.script ? ERROR_BAD_EXE_FORMAT
                                                   : vopa::win32_error_for_path(err, path));
        return FALSE;
    }
    switch (info.kind) {
    case image_kind::pe:
        *lpBinaryType = info.wide ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        return TRUE;
    case image_kind::dos:
        *lpBinaryType = SCS_DOS_BINARY;
        return TRUE;
    case image_kind::elf:
        if (!executable(path))
            break;
        *lpBinaryType = info.wide ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        return TRUE;
    case image_kind::none:
        break;
    }
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
}

// ---------------------------------------------------------------- attribute lists

extern "C" BOOL WINAPI
InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                  DWORD dwAttributeCount, DWORD dwFlags, PSIZE_T lpSize) {
    if (dwFlags != 0 || !lpSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = attribute_list_size(dwAttributeCount);
    if (!lpAttributeList || *lpSize < needed) {
        *lpSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    lpAttributeList->capacity = dwAttributeCount;
    lpAttributeList->count = 0;
    return TRUE;
}

// Of the attributes, the machine type and the job list mean something here;
// the others (parent process, handle lists, mitigation policies, ...) would
// promise what the layer does not do.
extern "C" BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                                 DWORD dwFlags, DWORD_PTR Attribute, PVOID lpValue,
                                                 SIZE_T cbSize, PVOID lpPreviousValue,
                                                 PSIZE_T lpReturnSize) {
    if (!lpAttributeList || dwFlags != 0 || lpPreviousValue || lpReturnSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Attribute != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE &&
        Attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // A machine is one WORD; a job list one or more job handles, which
    // CreateProcessW checks.
    if (Attribute == PROC_THREAD_ATTRIBUTE_MACHINE_TYPE
            ? cbSize != sizeof(WORD)
            : cbSize == 0 || cbSize % sizeof(HANDLE) != 0) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (!lpValue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    proc_thread_attribute *entries = attributes_of(lpAttributeList);
    for (DWORD i = 0; i < lpAttributeList->count; i++) {
        if (entries[i].attribute == Attribute) {
            SetLastError(ERROR_INVALID_PARAMETER); // each attribute once
            return FALSE;
        }
    }
    if (lpAttributeList->count >= lpAttributeList->capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    entries[lpAttributeList->count++] = {Attribute, lpValue, cbSize};
    return TRUE;
}

// ---------------------------------------------------------------- CreateProcessW

namespace {

// Catches the terminal's stop signal while a child shares the terminal:
// this process stops after its child, not with it (wait_following_stops).
void note_stop_request(int) {}

struct sigaction stop_disposition_before;
bool catching_stops;

void catch_terminal_stops() {
    if (catching_stops)
        return;
    struct sigaction catching = {};
    catching.sa_handler = note_stop_request;
    sigemptyset(&catching.sa_mask);
    sigaction(SIGTSTP, &catching, &stop_disposition_before);
    catching_stops = true;
}

void release_terminal_stops() {
    if (!catching_stops)
        return;
    sigaction(SIGTSTP, &stop_disposition_before, nullptr);
    catching_stops = false;
}

// What create_process_named asks of the CreateProcessW it calls.
const vopa::process_naming *naming_of_next;

} // namespace

// The Unix argv is the command line split by the C runtime's rules, as the
// child's runtime would split it on Windows, with argv[0] the image's Unix
// path. The image is lpApplicationName made full, or else the first word of
// the command line; neither is searched for along PATH.
//
// Security attributes have no meaning for descriptors and are ignored. Of
// the startup information, the window state, title, position and desktop
// have no effect on Linux; STARTF_USESTDHANDLES is honoured.
extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation ||
        (dwCreationFlags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) ==
            (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // There is no debugger interface and no ResumeThread here: a process
    // asked for under either would never run as its creator expects.
    if (dwCreationFlags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }

    std::vector<std::u16string> args =
        vopa::split_command_line(lpCommandLine ? lpCommandLine : lpApplicationName, true);
    if (lpApplicationName && lpCommandLine) {
        // A command line that begins with the application's name, quoted
        // or not, has its arguments behind that name, even where the name
        // itself would not split back (a Unix name may hold '"').
        std::u16string_view line = lpCommandLine, name = lpApplicationName;
        size_t skip = 0;
        if (line.size() >= name.size() + 2 && line[0] == u'"' &&
            line.substr(1, name.size()) == name && line[name.size() + 1] == u'"')
            skip = name.size() + 2;
        else if (line.substr(0, name.size()) == name)
            skip = name.size();
        if (skip && !name.empty() &&
            (skip == line.size() || line[skip] == u' ' || line[skip] == u'\t')) {
            std::vector<std::u16string> rest =
                vopa::split_command_line(u"x" + std::u16string(line.substr(skip)), true);
            rest[0] = args[0];
            args = std::move(rest);
        }
    }
    std::u16string image_name = lpApplicationName ? lpApplicationName : args[0];
    if (image_name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::optional<std::string> image = vopa::unix_path_of_name(image_name);
    if (!image)
        return FALSE;

    // What the image is decides a few failures before any process exists:
    // those that execve would certainly give, of the image or of a script's
    // interpreter. An image that cannot be read (execute permission only) is
    // left to execve.
    image_info info;
    int err = 0;
    if (!recall_image(*image, info, err))
        err = inspect_image(*image, info, 0);
    if (err == ENOENT || err == ENOTDIR || err == EISDIR || err == ENAMETOOLONG || err == ELOOP) {
        SetLastError(vopa::win32_error_for_path(err, *image));
        return FALSE;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = attributes_in(dwCreationFlags, lpStartupInfo);
    WORD machine = forced_machine(attributes);
    if (err == 0 && machine != IMAGE_FILE_MACHINE_UNKNOWN && info.machine_known &&
        info.machine != machine) {
        SetLastError(ERROR_EXE_MACHINE_TYPE_MISMATCH);
        return FALSE;
    }
    // There is no PE loader on this system.
    if (err == 0 && (info.kind == image_kind::pe || info.kind == image_kind::dos)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }

    std::vector<vopa::job_object *> jobs;
    if (!jobs_in(attributes, jobs))
        return FALSE;
    bool guarded = false;
    for (vopa::job_object *job : jobs)
        guarded = guarded || vopa::kills_on_close(*job);

    spawn_request r = {};
    r.go_pipe = r.go_writer = -1;
    std::optional<std::string> directory;
    // A directory that cannot be entered is found by the child's chdir,
    // before the program runs.
    if (lpCurrentDirectory) {
        directory = vopa::unix_path_of_name(lpCurrentDirectory);
        if (!directory) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        r.directory = directory->c_str();
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size());
    argv_strings.push_back(naming_of_next && naming_of_next->argv0 ? naming_of_next->argv0
                                                                   : *image);
    for (size_t i = 1; i < args.size(); i++)
        argv_strings.push_back(vopa::unix_from_utf16(args[i]));
    std::vector<std::string> env_strings = environment_for_child(lpEnvironment, dwCreationFlags);
    // The kernel refuses a single string of more than 32 pages. Said here as
    // execve would say it, so that it is said too where a tool that runs
    // this process (valgrind) cannot survive a failed execve.
    size_t longest = 32 * (size_t)getpagesize();
    for (const std::vector<std::string> *strings : {&argv_strings, &env_strings}) {
        for (const std::string &string : *strings) {
            if (string.size() + 1 > longest) {
                SetLastError(vopa::win32_error_from_errno(E2BIG));
                return FALSE;
            }
        }
    }
    std::vector<char *> argv = pointers_to(argv_strings);
    if (naming_of_next && naming_of_next->pid_variable) {
        // Room for any pid, filled in by the child.
        std::string prefix = std::string(naming_of_next->pid_variable) + "=";
        std::erase_if(env_strings, [&](const std::string &e) { return e.starts_with(prefix); });
        env_strings.push_back(prefix + std::string(20, ' '));
    }
    std::vector<char *> envp = pointers_to(env_strings);
    if (naming_of_next && naming_of_next->pid_variable)
        r.pid_digits = env_strings.back().data() + strlen(naming_of_next->pid_variable) + 1;

    r.path = image->c_str();
    r.argv = argv.data();
    r.envp = envp.data();
    choose_nice(dwCreationFlags, r);
    // A new console is a new session: no controlling terminal, so the
    // terminal's hang-up and job control no longer reach the child, and it
    // outlives the terminal as a program in a window of its own would.
    // Without one the child stays in this process group, as it shares the
    // console. So does a child that dies with its creator (a kill-on-close
    // job): Ctrl+C, Ctrl+Z and /dev/tty reach it as they would in its own
    // console window, which closes with the creator too. A detached process
    // has no console at all.
    r.new_session = (dwCreationFlags & DETACHED_PROCESS) ||
                    ((dwCreationFlags & CREATE_NEW_CONSOLE) && !guarded);
    // A new process group starts with Ctrl+C disabled, as Windows does; the
    // group itself stays, since a Unix process outside the terminal's
    // foreground group is stopped when it reads the terminal.
    r.ignore_interrupt = (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    r.inherit_all = bInheritHandles != FALSE;
    r.std_fds[0] = r.std_fds[1] = r.std_fds[2] = -1;
    // The guard of a process created inside a kill-on-close job holds before
    // its first instruction. Its parent-death signal is the cheapest one,
    // but the kernel clears that signal at the exec of an image that changes
    // the credentials (set-user-ID, set-group-ID, file capabilities), and it
    // follows the creating thread rather than the process: such a child,
    // and one created by another thread than the main one, waits until its
    // watchdog runs.
    bool main_thread = syscall(SYS_gettid) == getpid();
    if (guarded && main_thread && !info.privileged) {
        r.death_signal = true;
        r.creator = getpid();
    }
    // A socket pair rather than a pipe: a child that has already failed
    // must not raise SIGPIPE here when its go is sent (MSG_NOSIGNAL).
    int go[2] = {-1, -1};
    if (guarded && !r.death_signal) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 ||
            !vopa::pair_above_std(go)) {
            vopa::set_last_error_from_errno();
            return FALSE;
        }
        r.go_pipe = go[0];
        r.go_writer = go[1];
    }
    std::vector<int> to_close;
    bool ready = !(lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) ||
                 prepare_std_handles(lpStartupInfo, r, to_close);
    // A Ctrl+Z typed while a child on this terminal starts must not stop
    // this process ahead of it; the catch stays once the child has started
    // (new_process_object), and goes again if it never does.
    struct stop_catch {
        bool armed;
        ~stop_catch() {
            if (armed)
                release_terminal_stops();
        }
    } catch_while_starting = {!r.new_session && !catching_stops};
    if (catch_while_starting.armed)
        catch_terminal_stops();
    int report = -1;
    pid_t pid = ready ? start_child(r, &report) : -1;
    for (int fd : to_close)
        close(fd);
    if (go[0] >= 0)
        close(go[0]);
    if (pid < 0) {
        if (go[1] >= 0)
            close(go[1]);
        return FALSE;
    }

    // A child that shares this memory has run its program, or failed to,
    // by now.
    bool waiting = go[1] >= 0;
    if (!waiting && !child_started(r, pid, report))
        return FALSE;

    // The child is not reaped until a wait sees it end, so its pid cannot be
    // reused before pidfd_open names it.
    std::unique_ptr<vopa::process_object> process = vopa::new_process_object(pid, !r.new_session);
    bool joined = true;
    for (vopa::job_object *job : jobs)
        if (joined && !vopa::join_created_process(*job, *process, r.death_signal))
            joined = false;
    if (!joined) {
        // A waiting child has run nothing of the program. One guarded by its
        // death signal has just started it: it goes at once, since no job
        // would end it.
        DWORD error = GetLastError();
        if (waiting)
            close(go[1]);
        end_child(pid);
        if (waiting)
            close(report);
        SetLastError(error);
        return FALSE;
    }
    if (waiting) {
        ssize_t sent = send(go[1], "g", 1, MSG_NOSIGNAL);
        (void)sent; // a child that cannot read it ends, and the pipe says so
        close(go[1]);
        if (!child_started(r, pid, report))
            return FALSE;
    }

    auto thread = std::make_unique<thread_object>();
    thread->pid = pid;
    if (process->pidfd >= 0)
        thread->pidfd = fcntl(process->pidfd, F_DUPFD_CLOEXEC, 3);
    catch_while_starting.armed = false;
    lpProcessInformation->hProcess = vopa::new_handle(std::move(process));
    lpProcessInformation->hThread = vopa::new_handle(std::move(thread));
    // The main thread of a Linux process has the process's id.
    lpProcessInformation->dwProcessId = (DWORD)pid;
    lpProcessInformation->dwThreadId = (DWORD)pid;
    return TRUE;
}

// ---------------------------------------------------------------- waits and exit codes

// A child on this process's terminal: from its start on, a Ctrl+Z typed
// before the wait for it begins must not stop this process ahead of it.
// Caught handlers do not outlive an exec, so no child inherits the catch.
std::unique_ptr<vopa::process_object> vopa::new_process_object(int pid, bool shares_console) {
    auto process = std::make_unique<process_object>();
    process->pid = pid;
    process->pidfd = above_std(pidfd_open(pid, 0));
    process->shares_console = shares_console;
    if (shares_console)
        catch_terminal_stops();
    return process;
}

namespace {

// Records the end of a child that waitid reported. A child ended by signal
// N reports 128 + N, as shells report it.
void note_end(vopa::process_object *process, const siginfo_t &info) {
    process->exited = true;
    process->exit_code =
        info.si_code == CLD_EXITED ? (DWORD)info.si_status : 128 + (DWORD)info.si_status;
}

// Collects the exit status of an ended child, and with hang waits for it to
// end: 1 when it has ended, 0 when it runs on (without hang), -1 with the
// last error set when it cannot be waited for.
int reap(vopa::process_object *process, bool hang) {
    if (process->exited)
        return 1;
    siginfo_t info = {};
    int r;
    do
        r = waitid(P_PID, (id_t)process->pid, &info, WEXITED | (hang ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        vopa::set_last_error_from_errno();
        return -1;
    }
    if (info.si_pid == 0)
        return 0;
    note_end(process, info);
    return 1;
}

// Waits until fd is readable: 1, 0 on timeout, -1 on failure.
int wait_readable(int fd, DWORD ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        struct timespec left = {}, now;
        if (ms != INFINITE) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            left.tv_sec = deadline.tv_sec - now.tv_sec;
            left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_sec--;
                left.tv_nsec += 1000000000;
            }
            if (left.tv_sec < 0)
                left = {};
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = ppoll(&p, 1, ms == INFINITE ? nullptr : &left, nullptr);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Without a pidfd (Linux before 5.3, or under valgrind, which does not know
// pidfd_open) a wait can only look now and then: ended() is asked a
// millisecond apart, which keeps the lateness small. It answers 1 for the
// end, 0 for not yet, -1 for a failure.
template <class Check> DWORD poll_until(Check ended, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        int r = ended();
        if (r != 0)
            return r > 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
        if (ms != INFINITE && GetTickCount() - start >= ms)
            return WAIT_TIMEOUT;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Whether the process is stopped, as /proc tells: 'T' in its stat line.
bool is_stopped(pid_t pid) {
    char line[1024];
    const char *state = vopa::proc_stat_fields(pid, line, sizeof line);
    return state && *state == 'T';
}

// The endless wait for a child in this process group, which the terminal's
// job control stops and continues together with this process. The terminal's
// Ctrl+Z is caught from the child's start on, and this process stops, with
// SIGTSTP, only once the child has stopped: stopping at once would let the
// shell take the terminal back while the child still runs and may read what is typed next
// (and a child that ignores the signal would be left running in the
// background). So this process stops whenever the child stops, for
// whatever reason (Ctrl+Z, a program that stops itself, a SIGSTOP from
// elsewhere), and the shell's "fg" continues the whole group. A report of a
// stop that a continue has already undone is let pass: the child runs again
// a moment later. An orphaned process group, which no shell can continue,
// is not stopped: the kernel drops its SIGTSTP.
DWORD wait_following_stops(vopa::process_object *process) {
    catch_terminal_stops();
    DWORD result;
    for (;;) {
        siginfo_t info = {};
        int r = waitid(P_PID, (id_t)process->pid, &info, WEXITED | WSTOPPED);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            vopa::set_last_error_from_errno();
            result = WAIT_FAILED;
            break;
        }
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
            info.si_code == CLD_DUMPED) {
            note_end(process, info);
            result = WAIT_OBJECT_0;
            break;
        }
        if (info.si_code != CLD_STOPPED)
            continue;
        struct timespec pause = {0, 20 * 1000000};
        nanosleep(&pause, nullptr);
        if (is_stopped(process->pid) && getpgid(process->pid) == getpgrp()) {
            struct sigaction stopping = {}, catching = {};
            stopping.sa_handler = SIG_DFL;
            sigemptyset(&stopping.sa_mask);
            sigaction(SIGTSTP, &stopping, &catching);
            kill(getpid(), SIGTSTP);
            sigaction(SIGTSTP, &catching, nullptr);
        }
    }
    release_terminal_stops();
    return result;
}

DWORD wait_for_process(vopa::process_object *process, DWORD ms) {
    if (process->exited)
        return WAIT_OBJECT_0;
    if (ms == INFINITE && process->shares_console)
        return wait_following_stops(process);
    if (process->pidfd >= 0) {
        int ready = wait_readable(process->pidfd, ms);
        if (ready == 0)
            return WAIT_TIMEOUT;
        if (ready < 0) {
            vopa::set_last_error_from_errno();
            return WAIT_FAILED;
        }
        return reap(process, true) > 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
    }
    if (ms == INFINITE)
        return reap(process, true) > 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
    return poll_until([process] { return reap(process, false); }, ms);
}

// A thread ends with its process. Looked at without collecting the status,
// which is the process handle's; a process already collected has ended.
DWORD wait_for_thread(thread_object *thread, DWORD ms) {
    if (thread->pidfd >= 0) {
        int ready = wait_readable(thread->pidfd, ms);
        if (ready < 0)
            vopa::set_last_error_from_errno();
        return ready > 0 ? WAIT_OBJECT_0 : ready == 0 ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    return poll_until(
        [thread] {
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)thread->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                return info.si_pid != 0 ? 1 : 0;
            if (errno == ECHILD)
                return 1;
            vopa::set_last_error_from_errno();
            return -1;
        },
        ms);
}

} // namespace

// Processes and their main threads are the objects that can be waited for
// here; a thread is signalled when its process ends. There are no abandoned
// waits, as there are no mutexes.
extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    vopa::kernel_object *object = vopa::handle_object(hHandle);
    if (auto *process = dynamic_cast<vopa::process_object *>(object))
        return wait_for_process(process, dwMilliseconds);
    if (auto *thread = dynamic_cast<thread_object *>(object))
        return wait_for_thread(thread, dwMilliseconds);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    auto *process = vopa::handle_object_as<vopa::process_object>(hProcess);
    if (!process)
        return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A process that has ended has its code, waited for or not.
    if (reap(process, false) < 0)
        return FALSE;
    *lpExitCode = process->exited ? process->exit_code : STILL_ACTIVE;
    return TRUE;
}

// The runtime's streams are flushed, as the C runtime does when its DLL
// detaches; static destructors and atexit handlers of the program do not run,
// as on Windows, where only exit() runs them.
extern "C" void WINAPI ExitProcess(UINT uExitCode) {
    vopa::write_kept_listings();
    fflush(nullptr);
    _exit((int)uExitCode);
}

BOOL vopa::create_process_named(const process_naming &naming, LPCWSTR lpApplicationName,
                                LPWSTR lpCommandLine, BOOL bInheritHandles, DWORD dwCreationFlags,
                                LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                LPSTARTUPINFOW lpStartupInfo,
                                LPPROCESS_INFORMATION lpProcessInformation) {
    naming_of_next = &naming;
    BOOL created = CreateProcessW(lpApplicationName, lpCommandLine, nullptr, nullptr,
                                  bInheritHandles, dwCreationFlags, lpEnvironment,
                                  lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
    naming_of_next = nullptr;
    return created;
}
