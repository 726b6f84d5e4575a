// WriteConsoleW: succeeds only on a terminal (a pseudo-terminal here),
// where it writes the text in the terminal's character set, the locale's
// codeset; fails on anything else as Windows fails a handle that is no
// console.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kernel32/handle.h"

namespace {

enum class target { terminal, pipe, file, dev_null };

HANDLE handle_for(int fd) {
    auto file = std::make_unique<vopa::file_object>();
    file->fd = fd;
    file->owns_fd = false;
    return vopa::new_handle(std::move(file));
}

// A pseudo-terminal in raw mode, so that the bytes read from the master are
// exactly those written to the slave (no CR added by the line discipline).
bool open_terminal(int &master, int &slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) != 0)
        return false;
    cfmakeraw(&t);
    return tcsetattr(slave, TCSANOW, &t) == 0;
}

// What can be read from fd within a short time.
std::string drain(int fd) {
    std::string out;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 200) == 1 && (p.revents & POLLIN)) {
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

struct console_case {
    const char *name;
    target where;
    const char *locale; // LC_ALL of the writing process
    std::u16string text;
    BOOL ok;
    DWORD error;       // when not ok
    std::string bytes; // what arrives at the other end
};

const console_case cases[] = {
    {"utf-8 terminal", target::terminal, "C.UTF-8", u"Grüße ✓\n", TRUE, 0,
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x9C\x93\n"},
    {"utf-8 counts code units", target::terminal, "de_DE.UTF-8", u"\U0001F600", TRUE, 0,
     "\xF0\x9F\x98\x80"},
    {"utf-8 lone surrogate", target::terminal, "C.UTF-8", u"a\xDC80", TRUE, 0, "a\xEF\xBF\xBD"},
    // A terminal gets its locale's codeset, not the DOS code page of the
    // language (850, 866, 720, 932 for these), installed or not.
    {"latin-1 terminal", target::terminal, "de_DE.ISO-8859-1", u"Grüße Ø €\n", TRUE, 0,
     "Gr\xFC\xDF"
     "e \xD8 ?\n"},
    {"latin-9 terminal", target::terminal, "fr_FR.ISO-8859-15@euro", u"€ é\n", TRUE, 0,
     "\xA4 \xE9\n"},
    {"koi8-r terminal", target::terminal, "ru_RU.KOI8-R", u"Файл Ж\n", TRUE, 0,
     "\xE6\xC1\xCA\xCC \xF6\n"},
    {"arabic terminal", target::terminal, "ar_EG.ISO-8859-6", u"بأ\n", TRUE, 0, "\xC8\xC3\n"},
    {"euc-jp terminal", target::terminal, "ja_JP.eucJP", u"日本", TRUE, 0, "\xC6\xFC\xCB\xDC"},
    {"codeset spelt in lower case", target::terminal, "ru_RU.koi8r", u"Ж", TRUE, 0, "\xF6"},
    {"utf8 spelt without a dash", target::terminal, "de_DE.utf8", u"Ø", TRUE, 0, "\xC3\x98"},
    // Without a codeset in its name the installed locale tells: ASCII for C.
    {"C terminal", target::terminal, "C", u"Ø é\n", TRUE, 0, "? ?\n"},
    {"POSIX terminal", target::terminal, "POSIX", u"aé", TRUE, 0, "a?"},
    // A locale that is neither named with a codeset nor installed leaves the
    // console's code page, as does a codeset that the system cannot write.
    {"unknown locale without a codeset", target::terminal, "de_XX", u"Grüße\n", TRUE, 0,
     "Gr\x81\xE1"
     "e\n"},
    {"unknown codeset", target::terminal, "ru_RU.NOSUCHSET", u"Ж", TRUE, 0, "\x86"},
    {"nothing to write", target::terminal, "C.UTF-8", u"", TRUE, 0, ""},
    {"pipe", target::pipe, "C.UTF-8", u"text\n", FALSE, ERROR_INVALID_HANDLE, ""},
    {"regular file", target::file, "C.UTF-8", u"text\n", FALSE, ERROR_INVALID_HANDLE, ""},
    {"character device that is no terminal", target::dev_null, "C.UTF-8", u"text\n", FALSE,
     ERROR_INVALID_HANDLE, ""},
};

struct outcome {
    BOOL ok;
    DWORD error;
    DWORD written;
};

TEST(WriteConsoleW, Cases) {
    for (const console_case &c : cases) {
        SCOPED_TRACE(c.name);
        int write_fd = -1, read_fd = -1;
        char file_name[] = "/tmp/WriteConsoleW_test.XXXXXX";
        if (c.where == target::terminal) {
            ASSERT_TRUE(open_terminal(read_fd, write_fd));
        } else if (c.where == target::pipe) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            read_fd = fds[0], write_fd = fds[1];
        } else if (c.where == target::file) {
            write_fd = mkstemp(file_name);
            ASSERT_GE(write_fd, 0);
            read_fd = open(file_name, O_RDONLY);
            unlink(file_name);
        } else {
            write_fd = open("/dev/null", O_WRONLY);
        }
        // The code page is fixed at the first question: write in a child.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("LC_ALL", c.locale, 1);
            outcome o;
            o.written = 99;
            SetLastError(0);
            o.ok = WriteConsoleW(handle_for(write_fd), c.text.data(), DWORD(c.text.size()),
                                 &o.written, nullptr);
            o.error = GetLastError();
            _exit(write(report[1], &o, sizeof o) == sizeof o ? 0 : 1);
        }
        close(report[1]);
        outcome o = {};
        EXPECT_EQ(read(report[0], &o, sizeof o), (ssize_t)sizeof o);
        close(report[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(o.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(o.written, DWORD(c.text.size()));
        } else {
            EXPECT_EQ(o.error, c.error);
            EXPECT_EQ(o.written, 0u);
        }
        if (read_fd >= 0) {
            EXPECT_EQ(drain(read_fd), c.bytes);
            close(read_fd);
        }
        close(write_fd);
    }
}

TEST(WriteConsoleW, HandlesThatAreNoFiles) {
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, (HANDLE)(uintptr_t)0x7ffc}) {
        DWORD written = 5;
        SetLastError(0);
        EXPECT_FALSE(WriteConsoleW(h, u"x", 1, &written, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(written, 0u);
    }
}

} // namespace
