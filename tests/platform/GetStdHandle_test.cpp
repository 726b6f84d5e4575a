// GetStdHandle: handles for descriptors 0, 1 and 2 as the process was
// started with them; NULL for one that was missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel32/handle.h"

namespace {

const char probe_variable[] = "GETSTDHANDLE_REPORT_FD";

TEST(GetStdHandle, Cases) {
    struct std_case {
        DWORD which;
        int fd; // -1: not a standard handle
    };
    const std_case cases[] = {
        {STD_INPUT_HANDLE, 0},
        {STD_OUTPUT_HANDLE, 1},
        {STD_ERROR_HANDLE, 2},
        {0, -1},
        {(DWORD)-9, -1},
        {(DWORD)-13, -1},
        {5, -1},
    };
    std::set<HANDLE> seen;
    for (const std_case &c : cases) {
        SCOPED_TRACE(c.which);
        SetLastError(0);
        HANDLE h = GetStdHandle(c.which);
        if (c.fd < 0) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
            continue;
        }
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetStdHandle(c.which), h); // made once
        EXPECT_TRUE(seen.insert(h).second);  // one handle per descriptor
        auto *file = vopa::handle_object_as<vopa::file_object>(h);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->fd, c.fd);
        EXPECT_FALSE(file->owns_fd);
    }
}

// Run as a child of the test below: descriptors are taken by files opened
// now, and the standard handles must still be as at the start.
void report_handles(int report_fd) {
    int a = open("/dev/null", O_RDWR), b = open("/dev/null", O_RDWR), c = open("/dev/null", O_RDWR);
    std::string report;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        report += GetStdHandle(which) ? 'H' : '-';
    DWORD written = 1;
    SetLastError(0);
    BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr);
    report += " " + std::to_string(ok) + " " + std::to_string(GetLastError()) + " " +
              std::to_string(written);
    (void)a, (void)b, (void)c;
    _exit(write(report_fd, report.data(), report.size()) == (ssize_t)report.size() ? 0 : 1);
}

TEST(GetStdHandle, DescriptorsMissingAtStartGiveNull) {
    if (const char *fd = getenv(probe_variable))
        report_handles(atoi(fd));

    struct missing_case {
        std::vector<int> closed;
        const char *report;
    };
    const missing_case cases[] = {
        {{}, "HHH 1 0 1"},
        {{1}, "H-H 0 6 0"},
        {{0, 2}, "-H- 1 0 1"},
        {{0, 1, 2}, "--- 0 6 0"},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.report);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 9);
            int null_fd = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; fd++)
                dup2(null_fd, fd); // quiet: the child runs the test binary
            for (int fd : c.closed)
                close(fd);
            setenv(probe_variable, "9", 1);
            execl("/proc/self/exe", "/proc/self/exe",
                  "--gtest_filter=GetStdHandle.DescriptorsMissingAtStartGiveNull", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buffer[64];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        close(fds[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), c.report);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The first calls may come from several threads at once: all see the same
// handles (in a child, where no call has been made yet).
TEST(GetStdHandle, FirstCallsFromManyThreadsAgree) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<HANDLE> seen(16);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); i++)
            threads.emplace_back([&seen, i] { seen[i] = GetStdHandle(STD_OUTPUT_HANDLE); });
        for (std::thread &t : threads)
            t.join();
        for (HANDLE h : seen)
            if (h != seen[0] || !h)
                _exit(1);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
