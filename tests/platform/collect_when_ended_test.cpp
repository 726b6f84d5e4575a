// collect_when_ended with several children: those that have ended are
// collected before it returns, the others as they end (by the SIGCHLD
// handler, or a thread beyond its table), and nothing is left to reap, more
// children than the table and one thread take included.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kernel32/collect.h"

namespace {

// A child that ends at once, or, given the pipe, that waits until the
// test closes its write end.
pid_t start_child(const int *hold) {
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (hold) {
            close(hold[1]);
            while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    return pid;
}

// Has the child ended, left to be collected? (Looked at without collecting it.)
bool ended_uncollected(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool collected(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Waits (for a state, up to about 10 s) until pred holds.
template <class F> bool eventually(F pred) {
    for (int i = 0; i < 2000; i++) {
        if (pred())
            return true;
        usleep(5000);
    }
    return pred();
}

TEST(collect_when_ended, EndedAtOnceRunningAsTheyEnd) {
    // In and beyond what the table and one thread take: some ended, some
    // running.
    for (size_t count : {2u, 12u, 20u, 200u}) {
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        std::vector<pid_t> ended, running;
        std::vector<DWORD> pids;
        for (size_t i = 0; i < count; i++) {
            pid_t pid = start_child(i % 2 ? hold : nullptr);
            ASSERT_GT(pid, 0);
            (i % 2 ? running : ended).push_back(pid);
            pids.push_back((DWORD)pid);
        }
        close(hold[0]);
        for (pid_t pid : ended)
            ASSERT_TRUE(eventually([&] { return ended_uncollected(pid); })) << pid;

        vopa::collect_when_ended(pids.data(), pids.size());
        for (pid_t pid : ended)
            EXPECT_TRUE(collected(pid)) << count << " children: " << pid << " left to reap";
        for (pid_t pid : running)
            EXPECT_FALSE(collected(pid)) << pid << " collected while running";

        close(hold[1]);
        for (pid_t pid : running)
            EXPECT_TRUE(eventually([&] { return collected(pid); }))
                << count << " children: " << pid << " left to reap";
    }
}

// A child that ends while this process waits in a system call of its own
// is collected, and the call goes on (the handler has it restarted): a
// writer waits until the child has been collected, then writes what the
// read waits for.
TEST(collect_when_ended, AWaitingCallGoesOn) {
    int hold[2], data[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(data), 0);
    pid_t child = start_child(hold);
    ASSERT_GT(child, 0);
    close(hold[0]);
    DWORD pid = (DWORD)child;
    vopa::collect_when_ended(&pid, 1);
    pid_t writer = fork();
    if (writer == 0) {
        close(hold[1]);
        // Gone, not a zombie: collected by the test's process.
        while (kill(child, 0) == 0 || errno != ESRCH)
            usleep(1000);
        _exit(write(data[1], "x", 1) == 1 ? 0 : 1);
    }
    close(hold[1]); // the child ends now
    char c = 0;
    EXPECT_EQ(read(data[0], &c, 1), 1) << "errno " << errno;
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(collected(child));
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(data[0]);
    close(data[1]);
}

TEST(collect_when_ended, NoChildOfOurs) {
    // A pid that is no child (this process's own) has nothing to collect.
    DWORD self = (DWORD)getpid();
    vopa::collect_when_ended(&self, 1);
    siginfo_t info = {};
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
