// WriteFile: bytes to any descriptor, whole, with the documented errors; a
// pipe without a reader fails the write instead of killing the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kernel32/handle.h"

namespace {

// Sends bytes through WriteFile to real descriptors and checks the result, the last error, the
// reported count and the bytes that arrive. Each table row names a kind of target, which Cases
// opens and wraps in a handle; the other end is then read by a thread or after the write, and
// compared with the generated pattern. Two smaller tests cover the signal state after a broken
// pipe and the arguments that are refused.
enum class target { pipe, nonblocking_pipe, file, dev_full, pipe_without_reader, read_only };

// Unless told otherwise the file object closes fd together with its handle, so a caller ends with
// CloseHandle and does not close fd itself.
HANDLE handle_for(int fd) {
    auto file = std::make_unique<vopa::file_object>();
    file->fd = fd;
    return vopa::new_handle(std::move(file));
}

struct write_case {
    const char *name;
    target where;
    size_t size;
    BOOL ok;
    DWORD error; // when not ok
};

// 1 << 20 is 1048576 bytes, far beyond a Linux pipe's default 64 KiB, so these writes finish only
// if WriteFile carries on after a partial or refused write.
const write_case cases[] = {
    {"pipe", target::pipe, 1000, TRUE, 0},
    {"pipe, more than it holds", target::pipe, 1 << 20, TRUE, 0},
    {"non-blocking pipe, more than it holds", target::nonblocking_pipe, 1 << 20, TRUE, 0},
    {"file", target::file, 100000, TRUE, 0},
    {"nothing to write", target::file, 0, TRUE, 0},
    {"disk full", target::dev_full, 10, FALSE, ERROR_DISK_FULL},
    {"pipe without a reader", target::pipe_without_reader, 10, FALSE, ERROR_NO_DATA},
    {"opened for reading only", target::read_only, 10, FALSE, ERROR_ACCESS_DENIED},
};

// The period of 23 shares no factor with a power of two, so a block lost or repeated at such a
// boundary shows: byte 0 is 'a', but byte 65536 is 'j' (65536 % 23 is 9).
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = char('a' + i % 23);
    return s;
}

TEST(WriteFile, Cases) {
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        int write_fd = -1, read_fd = -1;
        char file_name[] = "/tmp/WriteFile_test.XXXXXX";
        switch (c.where) {
        case target::pipe:
        case target::nonblocking_pipe:
        case target::pipe_without_reader: {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            read_fd = fds[0], write_fd = fds[1];
            // The flag belongs to the write end alone. The read end still blocks, so read_all does
            // not take an empty pipe for the end.
            if (c.where == target::nonblocking_pipe)
                fcntl(write_fd, F_SETFL, O_NONBLOCK);
            // The last reader has to go before the write, or the pipe would simply take the 10
            // bytes. The -1 keeps the code below from reading or closing it again.
            if (c.where == target::pipe_without_reader) {
                close(read_fd);
                read_fd = -1;
            }
            break;
        }
        case target::file:
            write_fd = mkstemp(file_name);
            ASSERT_GE(write_fd, 0);
            // A second open has an offset of its own, so reading starts at byte 0 although
            // write_fd then stands at the end. Both descriptors outlive the name.
            read_fd = open(file_name, O_RDONLY);
            unlink(file_name);
            break;
        case target::dev_full:
            write_fd = open("/dev/full", O_WRONLY);
            break;
        // The device itself would take the bytes; the refusal comes from the descriptor's access
        // mode.
        case target::read_only:
            write_fd = open("/dev/null", O_RDONLY);
            break;
        }
        ASSERT_GE(write_fd, 0);
        std::string data = pattern(c.size);
        std::string received;
        auto read_all = [&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(read_fd, buffer, sizeof buffer)) > 0)
                received.append(buffer, size_t(n));
        };
        // A pipe is read while it is written, or a large write would block;
        // a file is read after the write, since a reader that comes first
        // sees its end at once.
        std::thread reader;
        if (read_fd >= 0 && c.where != target::file)
            reader = std::thread(read_all);
        HANDLE h = handle_for(write_fd);
        // Neither a row's size nor 0, so a count that WriteFile leaves unset is noticed.
        DWORD written = 12345;
        SetLastError(0);
        BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr);
        // Fetched before CloseHandle, which may set an error of its own.
        DWORD error = GetLastError();
        CloseHandle(h); // closes write_fd: the reader sees the end
        // Joining has to follow CloseHandle: while the write end is open the reader waits for
        // more, and the join would never return.
        if (reader.joinable())
            reader.join();
        else if (read_fd >= 0)
            read_all();
        if (read_fd >= 0)
            close(read_fd);

        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(written, DWORD(c.size));
            EXPECT_EQ(received.size(), c.size);
            // Compared as a bool, so a mismatch does not print up to a megabyte of text.
            EXPECT_TRUE(received == data);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(written, 0u);
        }
    }
}

// The broken pipe left no SIGPIPE behind and the signal mask as it was.
TEST(WriteFile, BrokenPipeLeavesNoSignal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    HANDLE h = handle_for(fds[1]);
    DWORD written;
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    sigset_t pending, mask;
    // Shows a SIGPIPE that was raised while blocked and never consumed. The null set in the next
    // call only queries the mask and changes nothing.
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    CloseHandle(h);
}

TEST(WriteFile, BadArguments) {
    int fd = open("/dev/null", O_WRONLY);
    HANDLE h = handle_for(fd);
    // The variable keeps its value after the close. No handle is created between here and the
    // loop, as a new one might be given the same value.
    HANDLE closed = handle_for(open("/dev/null", O_WRONLY));
    CloseHandle(closed);
    // Goes with the valid handle h, so only the non-null overlapped pointer can be the cause of
    // that row's error.
    alignas(8) char overlapped[32] = {};
    struct bad_case {
        const char *name;
        HANDLE handle;
        LPOVERLAPPED overlapped;
        DWORD error;
    };
    const bad_case cases[] = {
        {"overlapped", h, (LPOVERLAPPED)overlapped, ERROR_INVALID_PARAMETER},
        {"null handle", nullptr, nullptr, ERROR_INVALID_HANDLE},
        {"closed handle", closed, nullptr, ERROR_INVALID_HANDLE},
        {"pseudo handle", INVALID_HANDLE_VALUE, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        DWORD written = 7;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(c.handle, "abc", 3, &written, c.overlapped));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(written, 0u);
    }
    CloseHandle(h);
}

} // namespace
