// SetConsoleCtrlHandler: ignoring Ctrl+C (SIGINT), and handler routines
// called for Ctrl+C and Ctrl+Break (SIGQUIT), last registered first. Each
// case runs in a child, since signal dispositions belong to the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/child.h"

namespace {

// Runs each console control case in a forked child and judges it from outside by two things: what
// its handlers wrote to a pipe, and how the child ended. The child keeps the pipe's write end
// here, and the handlers report through it while a counter tells the waiting code how many calls
// have come. The parent reads until the pipe closes, then collects the child and compares both
// with the table. Two further tests cover the descriptors that registration uses and the removal
// of a handler that was never registered.
int report_fd = -1;
// Atomic because handlers run on a thread other than the one that waits in settle. No handler runs
// in the parent, so each child starts from 0.
std::atomic<int> calls;

// Writes two characters per call, the handler's letter and the event's digit: accept_a called for
// Ctrl+C, event 0, gives "A0", and for Ctrl+Break, event 1, "A1".
void note(char who, DWORD event) {
    char entry[2] = {who, char('0' + event)};
    if (write(report_fd, entry, 2) != 2)
        _exit(99);
    // Counted after the write, so once settle sees the number it expects, those entries are
    // already in the pipe.
    calls++;
}
BOOL WINAPI accept_a(DWORD event) {
    note('A', event);
    return TRUE;
}
// FALSE hands the event to the handler registered before this one; when none is left, the signal
// ends the process.
BOOL WINAPI decline_b(DWORD event) {
    note('B', event);
    return FALSE;
}

// Gives the handler thread time for the calls expected, and for the end of
// the process when no handler takes the event.
void settle(int expected_calls) {
    // Waits at most 200 times 10 ms, about 2 seconds, and stops early once the calls have come.
    for (int i = 0; i < 200 && calls < expected_calls; i++)
        usleep(10000);
    // Always waited, even with 0 calls expected, so that an unwanted call or a late end of the
    // process still shows.
    usleep(100000);
}

struct ctrl_case {
    const char *name;
    void (*run)();
    int signal; // the child's end: by this signal, or 0 for exit code
    int exit_code;
    const char *calls;
};

const ctrl_case cases[] = {
    {"ignored",
     [] {
         SetConsoleCtrlHandler(nullptr, TRUE);
         kill(getpid(), SIGINT);
         settle(0);
     },
     0, 0, ""},
    {"ignoring taken back",
     [] {
         SetConsoleCtrlHandler(nullptr, TRUE);
         SetConsoleCtrlHandler(nullptr, FALSE);
         kill(getpid(), SIGINT);
         settle(0);
     },
     SIGINT, 0, ""},
    {"ignoring passes on to a program started",
     [] {
         SetConsoleCtrlHandler(nullptr, TRUE);
         // An ignored signal stays ignored across exec, whereas a caught one would return to its
         // default. The shell sends itself SIGINT and reaches exit 7 only if it survives.
         execl("/bin/sh", "sh", "-c", "kill -INT $$; exit 7", (char *)nullptr);
     },
     0, 7, ""},
    {"handler takes Ctrl+C",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         kill(getpid(), SIGINT);
         settle(1);
     },
     0, 0, "A0"},
    {"last registered first",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         SetConsoleCtrlHandler(decline_b, TRUE);
         kill(getpid(), SIGINT);
         settle(2);
     },
     0, 0, "B0A0"},
    {"no handler takes it",
     [] {
         SetConsoleCtrlHandler(decline_b, TRUE);
         kill(getpid(), SIGINT);
         settle(1);
     },
     SIGINT, 0, "B0"},
    {"Ctrl+Break",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         kill(getpid(), SIGQUIT);
         settle(1);
     },
     0, 0, "A1"},
    {"every event",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         kill(getpid(), SIGINT);
         // Waits for the first call before sending the second signal, which fixes the order
         // "A0A1". The next wait is for 2 because the counter holds the total.
         settle(1);
         kill(getpid(), SIGQUIT);
         settle(2);
     },
     0, 0, "A0A1"},
    {"removed handler",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         SetConsoleCtrlHandler(accept_a, FALSE);
         kill(getpid(), SIGINT);
         settle(0);
     },
     SIGINT, 0, ""},
    {"ignoring comes before handlers",
     [] {
         SetConsoleCtrlHandler(accept_a, TRUE);
         SetConsoleCtrlHandler(nullptr, TRUE);
         kill(getpid(), SIGINT);
         settle(0);
     },
     0, 0, ""},
    {"SIGQUIT given back as it was",
     [] {
         // Sets a disposition that is not the default, so that removing the handler has something
         // to restore. If SIGQUIT went back to the default instead, the child would die by it.
         signal(SIGQUIT, SIG_IGN);
         SetConsoleCtrlHandler(accept_a, TRUE);
         SetConsoleCtrlHandler(accept_a, FALSE);
         SetConsoleCtrlHandler(nullptr, TRUE);
         kill(getpid(), SIGQUIT);
         settle(0);
     },
     0, 0, ""},
};

TEST(SetConsoleCtrlHandler, Cases) {
    for (const ctrl_case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            report_fd = fds[1];
            c.run();
            // Leaves without running the parent's exit handlers or flushing its copied output
            // buffers; a case that returns therefore ends with code 0.
            _exit(0);
        }
        // The parent's copy of the write end must go first, or the read loop below would never see
        // the end of the pipe.
        close(fds[1]);
        std::string seen;
        char buffer[64];
        ssize_t n;
        // Ends when the last write end closes, normally with the child's end, so every entry is in
        // before the comparison.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            seen.append(buffer, size_t(n));
        close(fds[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(seen, c.calls);
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
        }
    }
}

// The pipe that carries Ctrl+C to the handlers' thread is the layer's own:
// in a process started with its standard descriptors closed, it leaves 0, 1
// and 2 to the files that the program opens.
TEST(SetConsoleCtrlHandler, ItsPipeLeavesTheStandardNumbersFree) {
    // A new descriptor takes the lowest free number, so a pipe made without care here would land
    // on 0 and 1 and the answer would be "taken: 01".
    std::string answer = test_support::answer_in_child([] {
        for (int fd = 0; fd < 3; fd++)
            close(fd);
        if (!SetConsoleCtrlHandler(accept_a, TRUE))
            return std::string("not registered");
        std::string taken;
        for (int fd = 0; fd < 3; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                taken += char('0' + fd);
        return taken.empty() ? std::string("free") : "taken: " + taken;
    });
    EXPECT_EQ(answer, "free");
}

// Needs no child: the other cases register decline_b only in forked processes, so it is unknown
// here and the call changes nothing.
TEST(SetConsoleCtrlHandler, RemovingAnUnknownHandlerFails) {
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(decline_b, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace
