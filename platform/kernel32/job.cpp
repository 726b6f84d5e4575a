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
// The watchdog shares the holder's memory (clone with CLONE_VM) rather than
// being forked: a fork copies the page tables, interrupts the other
// processors to flush their TLBs, and makes the holder's next write to each
// page fault, which together cost a launch about a twentieth of its time.
// It is the child code of child.cpp, with that file's discipline. It dies
// with the holder in one case only: the OOM killer ends every process that
// shares the victim's memory. Where the clone that shares memory is refused
// (valgrind), the watchdog is a copy.
//
// A process that CreateProcessW creates inside a kill-on-close job (the job
// list of its attributes) needs no watchdog where its parent-death signal
// guards it from before its exec (process.cpp says when); such a member
// dies with its creator, which is why kill-on-close cannot be taken back
// from a job that holds one. Assigned to another kill-on-close job later
// (as a waiting program does with the process the shell started inside a
// job of its own), it needs no watchdog there either, and that job may
// stop killing on close: the death signal is the other job's.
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kernel32/child.h"
#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

namespace vopa {

struct job_member {
    pid_t pid;
    int pidfd;                      // the job's own, close-on-exec; -1 without pidfds
    unsigned long long start;       // without pidfds: the process's start time
    bool dies_with_creator = false; // guarded by its death signal: no watchdog needed
    bool created_inside = false;    // that signal is this job's kill-on-close
    pid_t watchdog = -1;            // under kill-on-close
    int watchdog_socket = -1;       // the job's end
    child_stack watchdog_stack;
};

struct job_object : kernel_object {
    DWORD limit_flags = 0;
    std::vector<job_member> members;
    ~job_object() override;
};

} // namespace vopa

namespace {

using vopa::job_member;
using vopa::job_object;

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

bool has_ended(const job_member &member) {
    if (member.pidfd < 0) {
        bool ended = false;
        return vopa::proc_start_time(member.pid, ended) != member.start || ended;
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

bool start_watchdog(job_member &member) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        !vopa::pair_above_std(fds)) {
        vopa::warn_failed_call("process", __func__, "socketpair", "the watchdog's socket", errno);
        vopa::set_last_error_from_errno();
        return false;
    }
    // A hang-up or Ctrl+C of the holder's group that came between the start
    // and the watchdog leaving the group would end both.
    // The watchdog keeps them blocked for good.
    int err = vopa::map_child_stack(member.watchdog_stack);
    long pid = -err;
    if (err == 0) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        vopa::watch_request w = {member.pidfd, member.pid, member.start, fds[0]};
        pid = vopa::start_watchdog_child(w, member.watchdog_stack);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    close(fds[0]);
    if (pid < 0) {
        vopa::warn_failed_call("process", __func__, err ? "mmap" : "clone", "the watchdog",
                               (int)-pid);
        vopa::unmap_child_stack(member.watchdog_stack);
        close(fds[1]);
        SetLastError(vopa::win32_error_from_errno((int)-pid));
        return false;
    }
    member.watchdog = (pid_t)pid;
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
    vopa::retry_interrupted([&] { return waitpid(member.watchdog, nullptr, 0); });
    // Its stack is free once it has ended.
    vopa::unmap_child_stack(member.watchdog_stack);
    member.watchdog = -1;
    member.watchdog_socket = -1;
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

int vopa::reserve_job_descriptor() {
    int fd = above_std(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        set_last_error_from_errno();
    return fd;
}

// Called while the new process has not yet run any code of its own: either
// its death signal guards it already, or it waits for the watchdog that
// starts here.
bool vopa::join_created_process(job_object &job, const process_object &process,
                                bool dies_with_creator, int reserved) {
    forget_ended_members(job);
    job_member member = {process.pid, -1, 0, false, false, -1, -1, {}};
    member.dies_with_creator = member.created_inside = dies_with_creator;
    // The copy goes where the reserved number is: dup3 onto a descriptor
    // that is open needs no new one.
    if (process.pidfd >= 0 &&
        retry_interrupted([&] { return dup3(process.pidfd, reserved, O_CLOEXEC); }) >= 0) {
        member.pidfd = reserved;
    } else {
        close(reserved);
        // Not yet collected, so its start time names it.
        bool ended = false;
        member.start = proc_start_time(process.pid, ended);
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
            if (member.created_inside) {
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
    job_member member = {process->pid, pidfd, 0, process->dies_with_creator, false, -1, -1, {}};
    if (pidfd < 0) {
        if (errno != ENOSYS) {
            vopa::set_last_error_from_errno();
            return FALSE;
        }
        bool ended = false;
        member.start = vopa::proc_start_time(process->pid, ended);
        if (member.start == 0) {
            SetLastError(ERROR_ACCESS_DENIED); // collected by someone else
            return FALSE;
        }
    }
    if (kills_on_close(*job) && !member.dies_with_creator && !start_watchdog(member)) {
        if (pidfd >= 0)
            close(pidfd);
        return FALSE;
    }
    job->members.push_back(member);
    return TRUE;
}
