// Waits and exit codes: WaitForSingleObject on processes and their main
// threads, GetExitCodeProcess, ExitProcess, and the following of a child's
// terminal stops while this process waits for it.
#include <windows.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
// This glibc's <sys/pidfd.h> lacks the C linkage guards of its other headers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "kernel32/child.h"
#include "kernel32/handle.h"
#include "kernel32/wait.h"
#include "ntdll/ntdll.h"

using vopa::thread_object;

namespace {

// Catches the terminal's stop signal while a child shares the terminal:
// this process stops after its child, not with it (wait_following_stops).
void note_stop_request(int) {}

struct sigaction stop_disposition_before;
bool catching_stops;

} // namespace

void vopa::catch_terminal_stops() {
    if (catching_stops)
        return;
    struct sigaction catching = {};
    catching.sa_handler = note_stop_request;
    sigemptyset(&catching.sa_mask);
    sigaction(SIGTSTP, &catching, &stop_disposition_before);
    catching_stops = true;
}

void vopa::release_terminal_stops() {
    if (!catching_stops)
        return;
    sigaction(SIGTSTP, &stop_disposition_before, nullptr);
    catching_stops = false;
}

bool vopa::catching_terminal_stops() {
    return catching_stops;
}

// A child on this process's terminal: from its start on, a Ctrl+Z typed
// before the wait for it begins must not stop this process ahead of it.
// Caught handlers do not outlive an exec, so no child inherits the catch.
// Without a pidfd the waits name the child by its pid: it is not collected
// before they see it end.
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

// The signal that ended the last child a wait saw end, when it was the
// terminal's interrupt or quit: ExitProcess passes that end on.
int interrupted_by = 0;

// Records the end of a child that waitid reported. A child ended by signal
// N reports 128 + N, as shells report it.
void note_end(vopa::process_object *process, const siginfo_t &info) {
    process->exited = true;
    bool killed = info.si_code != CLD_EXITED;
    process->exit_code = killed ? 128 + (DWORD)info.si_status : (DWORD)info.si_status;
    interrupted_by =
        killed && (info.si_status == SIGINT || info.si_status == SIGQUIT) ? info.si_status : 0;
}

// Collects the exit status of an ended child, and with hang waits for it to
// end: 1 when it has ended, 0 when it runs on (without hang), -1 with the
// last error set when it cannot be waited for.
int reap(vopa::process_object *process, bool hang) {
    if (process->exited)
        return 1;
    siginfo_t info = {};
    int r = vopa::retry_interrupted(
        [&] { return waitid(P_PID, (id_t)process->pid, &info, WEXITED | (hang ? 0 : WNOHANG)); });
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
    // Interrupted, the wait goes on with the time that is left.
    struct pollfd p = {fd, POLLIN, 0};
    int r = vopa::retry_interrupted([&] {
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
        return ppoll(&p, 1, ms == INFINITE ? nullptr : &left, nullptr);
    });
    return r > 0 ? 1 : r == 0 ? 0 : -1;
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
//
// The terminal's quit key reaches this process with the child, as Ctrl+C
// does: unless a handler routine takes it, it is ignored for the wait, as
// system() ignores it, so that the child's end decides (ExitProcess passes
// a death by SIGQUIT on, without a core file of this process's own).
DWORD wait_following_stops(vopa::process_object *process) {
    vopa::catch_terminal_stops();
    struct sigaction quit_before;
    bool quit_ignored = sigaction(SIGQUIT, nullptr, &quit_before) == 0 &&
                        quit_before.sa_handler == SIG_DFL && !(quit_before.sa_flags & SA_SIGINFO);
    if (quit_ignored) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGQUIT, &ignore, nullptr);
    }
    DWORD result;
    for (;;) {
        siginfo_t info = {};
        int r = vopa::retry_interrupted(
            [&] { return waitid(P_PID, (id_t)process->pid, &info, WEXITED | WSTOPPED); });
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
    if (quit_ignored)
        sigaction(SIGQUIT, &quit_before, nullptr);
    vopa::release_terminal_stops();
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
        // A pidfd that cannot be polled leaves the wait to the pid.
        if (ready < 0 && ms != INFINITE)
            return poll_until([process] { return reap(process, false); }, ms);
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
//
// A process whose waited child died of the terminal's interrupt or quit
// signal, and that exits with that child's code, ends by the same signal:
// a shell stops a loop only for a command that died of SIGINT (as sudo and
// timeout pass the signal on for this reason), and it still reports 128 + N.
// No core file of this process's own is written for SIGQUIT.
extern "C" void WINAPI ExitProcess(UINT uExitCode) {
    vopa::write_kept_listings();
    fflush(nullptr);
    int sig = interrupted_by;
    if (sig && uExitCode == 128 + (UINT)sig) {
        prctl(PR_SET_DUMPABLE, 0);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        sigaction(sig, &default_action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), sig);
    }
    _exit((int)uExitCode);
}
