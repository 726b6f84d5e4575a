// WaitForSingleObject and GetExitCodeProcess on real processes: waits that
// end, waits that time out, and the exit codes, 128 + N for a signal.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kernel32/handle.h"
#include "support/no_pidfds.h"

namespace {

PROCESS_INFORMATION start_shell(const std::u16string &script) {
    std::u16string line = u"sh -c \"" + script + u"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(u"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi))
        << GetLastError();
    return pi;
}

void close_process(const PROCESS_INFORMATION &pi) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST(WaitForSingleObject, ExitCodes) {
    struct exit_case {
        const char16_t *script;
        DWORD code;
    } cases[] = {
        {u"exit 0", 0},
        {u"exit 1", 1},
        {u"exit 42", 42},
        {u"exit 255", 255},
        // Ended by a signal: 128 + N, as shells report it.
        {u"kill -KILL $$", 128 + SIGKILL},
        {u"kill -TERM $$", 128 + SIGTERM},
        {u"kill -HUP $$", 128 + SIGHUP},
        {u"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const exit_case &c : cases) {
        PROCESS_INFORMATION pi = start_shell(c.script);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0xdead;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.code) << std::u16string(c.script).size();
        // Once ended, it stays ended, with the same code.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), (DWORD)WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.code);
        close_process(pi);
    }
}

TEST(WaitForSingleObject, TimeoutWhileRunningThenTheEnd) {
    PROCESS_INFORMATION pi = start_shell(u"exec sleep 30");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), (DWORD)WAIT_TIMEOUT);

    double before = now_ms();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 200), (DWORD)WAIT_TIMEOUT);
    double waited = now_ms() - before;
    EXPECT_GE(waited, 190.0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 10), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);

    kill((pid_t)pi.dwProcessId, SIGINT);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGINT);
    close_process(pi);
}

TEST(WaitForSingleObject, ExitCodeWithoutAWait) {
    // A process that has ended has its code, waited for or not.
    PROCESS_INFORMATION pi = start_shell(u"exit 5");
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, (id_t)pi.dwProcessId, &info, WEXITED | WNOWAIT), 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    close_process(pi);
}

TEST(WaitForSingleObject, HandlesThatAreNoProcess) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    struct bad_case {
        HANDLE handle;
        const char *what;
    } cases[] = {
        {nullptr, "null"},
        {INVALID_HANDLE_VALUE, "invalid"},
        {(HANDLE)(uintptr_t)0x7ffc, "never handed out"},
        {job, "a job"},
    };
    for (const bad_case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << c.what;
        DWORD code;
        SetLastError(0);
        EXPECT_FALSE(GetExitCodeProcess(c.handle, &code)) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << c.what;
    }
    CloseHandle(job);

    PROCESS_INFORMATION pi = start_shell(u"exit 0");
    HANDLE closed = pi.hProcess;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    close_process(pi);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
}

using test_support::forbid_pidfds;

// The same waits in a process of its own without pidfds; it exits with the
// number of the first check that failed.
TEST(WaitForSingleObject, WithoutPidfds) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!forbid_pidfds())
            _exit(1);
        PROCESS_INFORMATION pi = start_shell(u"exec sleep 30");
        if (vopa::handle_object_as<vopa::process_object>(pi.hProcess)->pidfd != -1)
            _exit(2);
        double before = now_ms();
        if (WaitForSingleObject(pi.hProcess, 100) != WAIT_TIMEOUT || now_ms() - before < 95)
            _exit(3);
        if (WaitForSingleObject(pi.hThread, 20) != WAIT_TIMEOUT)
            _exit(4);
        kill((pid_t)pi.dwProcessId, SIGTERM);
        if (WaitForSingleObject(pi.hThread, 5000) != WAIT_OBJECT_0)
            _exit(5);
        DWORD code = 0;
        if (WaitForSingleObject(pi.hProcess, 5000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(pi.hProcess, &code) || code != 128 + SIGTERM)
            _exit(6);
        if (WaitForSingleObject(pi.hThread, 0) != WAIT_OBJECT_0)
            _exit(7);
        PROCESS_INFORMATION quick = start_shell(u"exit 4");
        if (WaitForSingleObject(quick.hProcess, INFINITE) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(quick.hProcess, &code) || code != 4)
            _exit(8);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

} // namespace

namespace {

// An endless wait for a child that shares the console and stops on its
// own: the waiting process stops too (SIGTSTP), so that its shell gets the
// terminal back, and waits on when the group is continued. Run in a process
// group of its own whose parent, this test, is in another group of the
// session, so that the group is not orphaned and can be stopped.
TEST(WaitForSingleObject, AChildThatStopsStopsTheWaiter) {
    pid_t waiter = fork();
    if (waiter == 0) {
        setpgid(0, 0);
        signal(SIGTSTP, SIG_DFL);
        PROCESS_INFORMATION pi = start_shell(u"kill -STOP $$; exit 6");
        DWORD code = 0;
        if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(pi.hProcess, &code))
            _exit(100);
        _exit((int)code);
    }
    setpgid(waiter, waiter);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, WUNTRACED), waiter);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the waiter did not stop: " << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    // As a shell's fg does.
    kill(-waiter, SIGCONT);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

} // namespace
