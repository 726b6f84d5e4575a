// GetCurrentThreadId and GetCurrentProcessId against the kernel's ids, and
// GetTickCount against the monotonic clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(GetCurrentThreadId, TheMainThreadIsTheProcess) {
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
    EXPECT_EQ(GetCurrentThreadId(), (DWORD)gettid());
    // The main thread of a Linux process has the process's id.
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentProcessId());
}

// Threads that all live at once: each has the kernel's id for it, no two
// have the same one, and all share the process id.
TEST(GetCurrentThreadId, DistinctPerThread) {
    constexpr int n = 8;
    struct ids {
        DWORD thread, kernel_thread, process;
    } seen[n];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            seen[i] = {GetCurrentThreadId(), (DWORD)gettid(), GetCurrentProcessId()};
            ready++;
            while (ready < n) {
                std::this_thread::yield();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::set<DWORD> distinct = {GetCurrentThreadId()};
    for (const ids &s : seen) {
        EXPECT_EQ(s.thread, s.kernel_thread);
        EXPECT_EQ(s.process, (DWORD)getpid());
        distinct.insert(s.thread);
    }
    EXPECT_EQ(distinct.size(), size_t(n + 1));
}

TEST(GetCurrentProcessId, AChildHasItsOwn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DWORD ids[2] = {GetCurrentProcessId(), GetCurrentThreadId()};
        _exit(write(fds[1], ids, sizeof ids) == sizeof ids ? 0 : 1);
    }
    close(fds[1]);
    DWORD ids[2] = {};
    EXPECT_EQ(read(fds[0], ids, sizeof ids), (ssize_t)sizeof ids);
    close(fds[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ids[0], (DWORD)pid);
    EXPECT_EQ(ids[1], (DWORD)pid);
    EXPECT_NE(ids[0], GetCurrentProcessId());
}

// ---------------------------------------------------------------- GetTickCount

DWORD monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000);
}

// The count lies between two readings of the monotonic clock in
// milliseconds, taken before and after it; differences are taken modulo
// 2^32, as the count wraps.
TEST(GetTickCount, MillisecondsOfTheMonotonicClock) {
    for (int i = 0; i < 1000; i++) {
        DWORD before = monotonic_ms();
        DWORD tick = GetTickCount();
        DWORD after = monotonic_ms();
        ASSERT_LE((DWORD)(tick - before), (DWORD)(after - before)) << i;
    }
}

TEST(GetTickCount, NeverGoesBack) {
    DWORD last = GetTickCount();
    for (int i = 0; i < 100000; i++) {
        DWORD now = GetTickCount();
        ASSERT_LT((DWORD)(now - last), 0x80000000u) << i;
        last = now;
    }
}

// A sleep of 50 ms on the monotonic clock moves the count by at least 50.
TEST(GetTickCount, CountsASleep) {
    struct timespec pause = {0, 50 * 1000000};
    DWORD start = GetTickCount();
    ASSERT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr), 0);
    EXPECT_GE((DWORD)(GetTickCount() - start), 50u);
}

} // namespace
