// Process creation: the attribute list, and CreateProcessW over clone and
// execve in its stages: the image, the request for the child, the start and
// the joining of the jobs.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel32/child.h"
#include "kernel32/create_process.h"
#include "kernel32/handle.h"
#include "kernel32/image.h"
#include "kernel32/wait.h"
#include "ntdll/ntdll.h"

// The caller's block is opaque: a header, then one entry for each attribute
// that InitializeProcThreadAttributeList made room for.
struct _PROC_THREAD_ATTRIBUTE_LIST {
    DWORD capacity;
    DWORD count;
};

namespace {

using vopa::image_info;
using vopa::image_kind;
using vopa::spawn_request;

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

// ---------------------------------------------------------------- the request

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
        r.nice = vopa::high_priority_nice;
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

// What create_process_named asks of the CreateProcessW it calls.
const vopa::process_naming *naming_of_next;

// ---------------------------------------------------------------- the layer's diagnostics

// A warn line on the process channel: the system call that failed, on what,
// and its errno, for a failure whose cause the caller cannot see.
void warn_call(const char *call, const char *on, int err) {
    vopa::warn_failed_call("process", "CreateProcessW", call, on, err);
}

// ---------------------------------------------------------------- the parent's side of the start

// What a launch holds until the child has started: the request and the
// storage its pointers lead into.
struct launch {
    spawn_request r = {};
    std::string image;
    std::optional<std::string> directory;
    std::vector<std::string> argv_strings, env_strings;
    std::vector<char *> argv, envp;
    std::vector<vopa::job_object *> jobs;
    bool guarded = false; // inside a kill-on-close job
    bool privileged = false;
    int go[2] = {-1, -1};      // the go of a child that waits for its watchdog
    std::vector<int> reserved; // a descriptor for each job's record
    std::vector<int> to_close;
    ~launch() {
        for (int fd : to_close)
            close(fd);
        for (int fd : reserved)
            if (fd >= 0)
                close(fd);
        for (int fd : go)
            if (fd >= 0)
                close(fd);
    }
};

// Starts the child: its pid, or -1 with the last error set; the error
// pipe's read end is in *report.
pid_t start_child(spawn_request &r, int *report) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0 || !vopa::pair_above_std(pipe_fds)) {
        warn_call("pipe2", r.path, errno);
        vopa::set_last_error_from_errno();
        return -1;
    }
    r.error_pipe = pipe_fds[1];
    vopa::child_stack stack;
    int err = vopa::map_child_stack(stack);
    long pid = -err;
    if (err == 0) {
        // No handler of this process may run in the child before it resets
        // them.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &r.mask);
        pid = vopa::start_spawn_child(r, stack);
        pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
        // A child that shared this memory has called execve or ended by
        // now; a copy has a copy of the stack.
        vopa::unmap_child_stack(stack);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        if (err == 0)
            warn_call("clone", r.path, (int)-pid);
        else
            warn_call("mmap", "the child's stack", err);
        SetLastError(vopa::win32_error_from_errno((int)-pid));
        return -1;
    }
    *report = pipe_fds[0];
    return (pid_t)pid;
}

// Reads the child's reports until it has run its program (end of file, at
// its execve) or failed to: true, or false with the last error set and the
// child collected. A refused priority is a note, and the program runs.
bool child_started(const spawn_request &r, pid_t pid, int report) {
    vopa::child_report got;
    ssize_t n;
    for (;;) {
        n = vopa::retry_interrupted([&] { return read(report, &got, sizeof got); });
        if (n != (ssize_t)sizeof got || got.step != vopa::step_priority)
            break;
        char nice[16];
        snprintf(nice, sizeof nice, "%d", r.nice);
        warn_call(vopa::child_step_call(got.step), nice, got.err);
    }
    close(report);
    if (n != (ssize_t)sizeof got)
        return true;
    vopa::retry_interrupted([&] { return waitpid(pid, nullptr, 0); });
    warn_call(vopa::child_step_call(got.step),
              got.step == vopa::step_directory ? r.directory : r.path, got.err);
    // A working directory that is there but may not be entered is refused
    // access, as Windows says of it; any other is no directory.
    if (got.step == vopa::step_directory)
        SetLastError(got.err == EACCES || got.err == EPERM ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY);
    else if (got.step == vopa::step_exec)
        SetLastError(vopa::win32_error_for_path(got.err, r.path));
    else
        SetLastError(vopa::win32_error_from_errno(got.err));
    return false;
}

// Ends a child that its creator gives up before it has run its program, and
// collects it.
void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    vopa::retry_interrupted([&] { return waitpid(pid, nullptr, 0); });
}

// ---------------------------------------------------------------- CreateProcessW's stages

bool valid_request(LPCWSTR application, LPCWSTR command_line, DWORD flags, const STARTUPINFOW *si,
                   const PROCESS_INFORMATION *pi) {
    if ((!application && !command_line) || !si || !pi ||
        (flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) ==
            (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // There is no debugger interface and no ResumeThread here: a process
    // asked for under either would never run as its creator expects.
    if (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// The child's arguments, argv[0] as the command line gives it.
std::vector<std::u16string> arguments_of(LPCWSTR application, LPCWSTR command_line) {
    std::vector<std::u16string> args =
        vopa::split_command_line(command_line ? command_line : application, true);
    if (!application || !command_line)
        return args;
    // A command line that begins with the application's name, quoted or
    // not, has its arguments behind that name, even where the name itself
    // would not split back (a Unix name may hold '"').
    std::u16string_view line = command_line, name = application;
    size_t skip = 0;
    if (line.size() >= name.size() + 2 && line[0] == u'"' && line.substr(1, name.size()) == name &&
        line[name.size() + 1] == u'"')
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
    return args;
}

// The image's Unix path and what it is. What the image is decides a few
// failures before any process exists: those that execve would certainly
// give of the image itself. A script's interpreter, and an image that cannot
// be read (execute permission only), are left to execve, whose cause is
// the kernel's.
bool resolve_image(const std::u16string &name, LPPROC_THREAD_ATTRIBUTE_LIST attributes, launch &l) {
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::optional<std::string> image = vopa::unix_path_of_name(name);
    if (!image)
        return false;
    l.image = std::move(*image);
    image_info info;
    int err = vopa::image_facts(l.image, info);
    if (!info.script &&
        (err == ENOENT || err == ENOTDIR || err == EISDIR || err == ENAMETOOLONG || err == ELOOP)) {
        warn_call("open", l.image.c_str(), err);
        SetLastError(vopa::win32_error_for_path(err, l.image));
        return false;
    }
    WORD machine = forced_machine(attributes);
    if (err == 0 && machine != IMAGE_FILE_MACHINE_UNKNOWN && info.machine_known &&
        info.machine != machine) {
        SetLastError(ERROR_EXE_MACHINE_TYPE_MISMATCH);
        return false;
    }
    // There is no PE loader on this system.
    if (err == 0 && (info.kind == image_kind::pe || info.kind == image_kind::dos)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    l.privileged = info.privileged;
    if (!jobs_in(attributes, l.jobs))
        return false;
    for (vopa::job_object *job : l.jobs)
        l.guarded = l.guarded || vopa::kills_on_close(*job);
    return true;
}

// Everything the child needs, made before it starts.
bool prepare_request(const std::vector<std::u16string> &args, BOOL inherit, DWORD flags,
                     LPVOID environment, LPCWSTR current_directory, const STARTUPINFOW *si,
                     launch &l) {
    spawn_request &r = l.r;
    r.go_pipe = r.go_writer = -1;
    r.std_fds[0] = r.std_fds[1] = r.std_fds[2] = -1;
    // A directory that cannot be entered is found by the child's chdir,
    // before the program runs.
    if (current_directory) {
        l.directory = vopa::unix_path_of_name(current_directory);
        if (!l.directory) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
        r.directory = l.directory->c_str();
    }

    l.argv_strings.reserve(args.size());
    l.argv_strings.push_back(naming_of_next && naming_of_next->argv0 ? naming_of_next->argv0
                                                                     : l.image);
    for (size_t i = 1; i < args.size(); i++)
        l.argv_strings.push_back(vopa::unix_from_utf16(args[i]));
    l.env_strings = naming_of_next && naming_of_next->unix_environment
                        ? *naming_of_next->unix_environment
                        : environment_for_child(environment, flags);
    // The kernel refuses a single string of more than 32 pages. Said here as
    // execve would say it, so that it is said too where a tool that runs
    // this process (valgrind) cannot survive a failed execve.
    size_t longest = 32 * (size_t)getpagesize();
    for (const std::vector<std::string> *strings : {&l.argv_strings, &l.env_strings}) {
        for (const std::string &string : *strings) {
            if (string.size() + 1 > longest) {
                SetLastError(vopa::win32_error_from_errno(E2BIG));
                return false;
            }
        }
    }
    l.argv = pointers_to(l.argv_strings);
    if (naming_of_next && naming_of_next->pid_variable) {
        // Room for any pid, filled in by the child.
        std::string prefix = std::string(naming_of_next->pid_variable) + "=";
        std::erase_if(l.env_strings, [&](const std::string &e) { return e.starts_with(prefix); });
        l.env_strings.push_back(prefix + std::string(20, ' '));
    }
    l.envp = pointers_to(l.env_strings);
    if (naming_of_next && naming_of_next->pid_variable)
        r.pid_digits = l.env_strings.back().data() + strlen(naming_of_next->pid_variable) + 1;
    r.path = l.image.c_str();
    r.argv = l.argv.data();
    r.envp = l.envp.data();
    choose_nice(flags, r);
    // A new console is a new session: no controlling terminal, so the
    // terminal's hang-up and job control no longer reach the child, and it
    // outlives the terminal as a program in a window of its own would.
    // Without one the child stays in this process group, as it shares the
    // console. So does a child that dies with its creator (a kill-on-close
    // job): Ctrl+C, Ctrl+Z and /dev/tty reach it as they would in its own
    // console window, which closes with the creator too. A detached process
    // has no console at all.
    r.new_session = (flags & DETACHED_PROCESS) || ((flags & CREATE_NEW_CONSOLE) && !l.guarded);
    // A new process group starts with Ctrl+C disabled, as Windows does; the
    // group itself stays, since a Unix process outside the terminal's
    // foreground group is stopped when it reads the terminal.
    r.ignore_interrupt = (flags & CREATE_NEW_PROCESS_GROUP) != 0;
    r.inherit_all = inherit != FALSE;
    // The guard of a process created inside a kill-on-close job holds before
    // its first instruction. Its parent-death signal is the cheapest one,
    // but the kernel clears that signal at the exec of an image that changes
    // the credentials (set-user-ID, set-group-ID, file capabilities), and it
    // follows the creating thread rather than the process: such a child,
    // and one created by another thread than the main one, waits until its
    // watchdog runs.
    bool main_thread = syscall(SYS_gettid) == getpid();
    if (l.guarded && main_thread && !l.privileged) {
        r.death_signal = true;
        r.creator = getpid();
    }
    // A socket pair rather than a pipe: a child that has already failed
    // must not raise SIGPIPE here when its go is sent (MSG_NOSIGNAL).
    if (l.guarded && !r.death_signal) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, l.go) != 0 ||
            !vopa::pair_above_std(l.go)) {
            warn_call("socketpair", r.path, errno);
            vopa::set_last_error_from_errno();
            return false;
        }
        r.go_pipe = l.go[0];
        r.go_writer = l.go[1];
    }
    // Each job's record of the process is made before the start, so that a
    // program that runs is never ended for want of it.
    for (size_t i = 0; i < l.jobs.size(); i++) {
        int fd = vopa::reserve_job_descriptor();
        if (fd < 0) {
            warn_call("open", "/dev/null", errno);
            return false;
        }
        l.reserved.push_back(fd);
    }
    if ((si->dwFlags & STARTF_USESTDHANDLES) && !prepare_std_handles(si, r, l.to_close)) {
        warn_call("dup", "a standard handle", errno);
        return false;
    }
    return true;
}

// Starts the child, makes it a member of its jobs and, where it waits for
// them, lets it go: the process object, or null with the last error set.
std::unique_ptr<vopa::process_object> start_and_join(launch &l) {
    spawn_request &r = l.r;
    // A Ctrl+Z typed while a child on this terminal starts must not stop
    // this process ahead of it; the catch stays once the child has started
    // (new_process_object), and goes again if it never does.
    struct stop_catch {
        bool armed;
        ~stop_catch() {
            if (armed)
                vopa::release_terminal_stops();
        }
    } catch_while_starting = {!r.new_session && !vopa::catching_terminal_stops()};
    if (catch_while_starting.armed)
        vopa::catch_terminal_stops();
    int report = -1;
    pid_t pid = start_child(r, &report);
    for (int fd : l.to_close)
        close(fd);
    l.to_close.clear();
    if (l.go[0] >= 0) {
        close(l.go[0]);
        l.go[0] = -1;
    }
    if (pid < 0)
        return nullptr;

    // A child that shares this memory has run its program, or failed to,
    // by now.
    bool waiting = l.go[1] >= 0;
    if (!waiting && !child_started(r, pid, report))
        return nullptr;

    // The child is not reaped until a wait sees it end, so its pid cannot be
    // reused before a pidfd names it.
    std::unique_ptr<vopa::process_object> process = vopa::new_process_object(pid, !r.new_session);
    process->dies_with_creator = r.death_signal;
    for (size_t i = 0; i < l.jobs.size(); i++) {
        int reserved = l.reserved[i];
        l.reserved[i] = -1;
        if (vopa::join_created_process(*l.jobs[i], *process, r.death_signal, reserved))
            continue;
        // Only a child that waits for its go can fail to join: it has run
        // nothing of the program yet.
        DWORD error = GetLastError();
        close(l.go[1]);
        l.go[1] = -1;
        end_child(pid);
        close(report);
        SetLastError(error);
        return nullptr;
    }
    l.reserved.clear();
    if (waiting) {
        ssize_t sent = send(l.go[1], "g", 1, MSG_NOSIGNAL);
        (void)sent; // a child that cannot read it ends, and the pipe says so
        close(l.go[1]);
        l.go[1] = -1;
        if (!child_started(r, pid, report))
            return nullptr;
    }
    catch_while_starting.armed = false;
    return process;
}

} // namespace

pid_t vopa::start_layer_program(spawn_request &r) {
    int report = -1;
    pid_t pid = start_child(r, &report);
    if (pid < 0 || !child_started(r, pid, report))
        return -1;
    return pid;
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
    if (!valid_request(lpApplicationName, lpCommandLine, dwCreationFlags, lpStartupInfo,
                       lpProcessInformation))
        return FALSE;
    std::vector<std::u16string> args = arguments_of(lpApplicationName, lpCommandLine);
    launch l;
    if (!resolve_image(lpApplicationName ? lpApplicationName : args[0],
                       attributes_in(dwCreationFlags, lpStartupInfo), l) ||
        !prepare_request(args, bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                         lpStartupInfo, l))
        return FALSE;
    std::unique_ptr<vopa::process_object> process = start_and_join(l);
    if (!process)
        return FALSE;

    pid_t pid = process->pid;
    auto thread = std::make_unique<vopa::thread_object>();
    thread->pid = pid;
    // Without a copy of the pidfd the thread's wait falls back to the pid.
    if (process->pidfd >= 0)
        thread->pidfd = fcntl(process->pidfd, F_DUPFD_CLOEXEC, 3);
    lpProcessInformation->hProcess = vopa::new_handle(std::move(process));
    lpProcessInformation->hThread = vopa::new_handle(std::move(thread));
    // The main thread of a Linux process has the process's id.
    lpProcessInformation->dwProcessId = (DWORD)pid;
    lpProcessInformation->dwThreadId = (DWORD)pid;
    return TRUE;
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
