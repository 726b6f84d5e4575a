// The console: standard handles, console and file output, and Ctrl+C.
//
// A console here is a terminal. WriteConsoleW writes only to one, in the
// terminal's character set; WriteFile writes bytes to any descriptor. WriteFile
// lives here because the standard handles are what the layer writes to;
// opening files is kernel32/file.cpp's business.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel32/handle.h"
#include "kernel32/locale.h"
#include "ntdll/ntdll.h"

namespace {

// ---------------------------------------------------------------- standard handles

// Which of the standard descriptors the process was started with, looked at
// before main runs. A process started without one has no such handle, as on
// Windows (GetStdHandle gives NULL); looking later could mistake a file
// that the program opened, and that took the free number, for the standard
// output. The look comes before every other static initialiser, which might
// open files or ask for the handles. One poll looks at all three: it marks
// a descriptor that is not open POLLNVAL, and asks nothing of the others.
struct startup_descriptors {
    bool open[3];
    startup_descriptors() {
        struct pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
        bool looked = poll(fds, 3, 0) >= 0;
        for (int fd = 0; fd < 3; fd++)
            open[fd] = looked ? !(fds[fd].revents & POLLNVAL) : fcntl(fd, F_GETFD) != -1;
    }
};
const startup_descriptors startup_fds __attribute__((init_priority(101)));

struct standard_handles {
    HANDLE handle[3];
};

// Made once, on first use; the handles share the process's descriptors and
// never close them.
const standard_handles &std_handles() {
    static const standard_handles handles = [] {
        standard_handles made{};
        for (int fd = 0; fd < 3; fd++) {
            if (!startup_fds.open[fd])
                continue;
            auto file = std::make_unique<vopa::file_object>();
            file->fd = fd;
            file->owns_fd = false;
            made.handle[fd] = vopa::new_handle(std::move(file));
        }
        return made;
    }();
    return handles;
}

// ---------------------------------------------------------------- writing

// Writes all the bytes, across partial writes, interruptions and a
// descriptor that someone set non-blocking (a synchronous Win32 write
// completes). On failure errno tells why; done counts what went out.
//
// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the process; on Windows the write just fails. So SIGPIPE is blocked in
// this thread for the write (the kernel sends it to the writing thread),
// and one that the write raised is taken off the pending set with
// sigtimedwait before the old mask returns. A SIGPIPE that was pending
// before the write is left for the process to receive.
bool write_all(int fd, const char *data, size_t size, size_t &done) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);

    done = 0;
    int error = 0;
    while (done < size) {
        ssize_t n = vopa::retry_interrupted([&] { return write(fd, data + done, size - done); });
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (vopa::retry_interrupted([&] { return poll(&p, 1, -1); }) >= 0)
                continue;
        }
        error = n < 0 ? errno : EIO;
        break;
    }

    if (error == EPIPE && !was_pending) {
        const struct timespec no_wait = {0, 0};
        vopa::retry_interrupted([&] { return sigtimedwait(&pipe_set, nullptr, &no_wait); });
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = error;
    return error == 0;
}

// The Win32 error of a failed write to fd.
DWORD write_error(int fd, int err) {
    switch (err) {
    case EPIPE:
        // Windows reports a write to a pipe without a reader as "the pipe is
        // being closed"; ERROR_BROKEN_PIPE is what a read sees.
        return ERROR_NO_DATA;
    case EBADF:
        // An open descriptor that refuses to write was opened for reading:
        // on Windows, a handle without write access.
        return fcntl(fd, F_GETFD) != -1 ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    default:
        return vopa::win32_error_from_errno(err);
    }
}

// ---------------------------------------------------------------- the terminal's characters

// The character set of the terminal: the codeset of the locale of
// character types, which is what the user set the terminal up for. A name
// that carries its codeset ("ru_RU.KOI8-R") is read as it stands, which is
// what nl_langinfo answers for it when it is installed, and still right
// when it is not (over ssh the locale may live on the client only). A name
// without one ("C", "de_DE@euro") has the codeset of the installed locale.
// Empty when neither tells, and then the console's code page serves.
std::string locale_codeset() {
    std::string name(vopa::locale_name_of_category("LC_CTYPE"));
    vopa::locale_name_parts parts = vopa::parse_locale_name(name);
    if (!parts.codeset.empty())
        return std::string(parts.codeset);
    locale_t locale = newlocale(LC_CTYPE_MASK, name.empty() ? "C" : name.c_str(), (locale_t)0);
    if (locale == (locale_t)0)
        return {};
    std::string codeset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return codeset;
}

// Fixed at the first write, as the code pages are.
const std::string &terminal_codeset() {
    static const std::string codeset = locale_codeset();
    return codeset;
}

bool is_utf8_name(std::string_view codeset) {
    return vopa::equal_nocase_ascii(codeset, "UTF-8") || vopa::equal_nocase_ascii(codeset, "utf8");
}

// text as the terminal shows it. False with the last error set when the
// text cannot be converted at all.
bool terminal_bytes(std::u16string_view text, std::string &bytes) {
    const std::string &codeset = terminal_codeset();
    const bool utf8 = is_utf8_name(codeset);
    if (!codeset.empty() && !utf8 && vopa::bytes_in_charset(text, codeset.c_str(), bytes))
        return true;
    // No codeset told, or one that iconv does not know: the console's.
    UINT cp = utf8 ? CP_UTF8 : GetOEMCP();
    int size =
        WideCharToMultiByte(cp, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0)
        return false;
    bytes.assign(size_t(size), '\0');
    WideCharToMultiByte(cp, 0, text.data(), int(text.size()), bytes.data(), size, nullptr, nullptr);
    return true;
}

// ---------------------------------------------------------------- Ctrl+C

// Win32 runs console control handlers on a thread of their own. Here the
// signal handler only writes the event to a pipe, which is all that is safe
// in a signal handler, and a trampoline thread reads it and calls the
// handler routines, last registered first, until one returns TRUE. When none
// does, the process ends as the signal would have ended it (Windows would
// call ExitProcess; dying by the signal is how Linux parents see an
// interrupted child). Ctrl+C is SIGINT; Ctrl+Break is SIGQUIT, the
// terminal's other interrupt key (Ctrl+\).
std::mutex ctrl_lock;
bool ignore_ctrl_c;
// Made at the first use, so that a run that registers no handler builds and
// destroys nothing.
std::vector<PHANDLER_ROUTINE> &ctrl_handlers() {
    static std::vector<PHANDLER_ROUTINE> handlers;
    return handlers;
}
std::atomic<int> ctrl_pipe_write{-1};
int ctrl_pipe_read = -1;

void on_ctrl_signal(int sig) {
    int saved = errno;
    char event = sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    int fd = ctrl_pipe_write.load();
    if (fd >= 0 && write(fd, &event, 1) < 0) {
        // The pipe is full: events are already waiting for the thread.
    }
    errno = saved;
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// SIGQUIT is only taken over while there are handler routines; then it
// gets back what it had (a shell may have started us with it ignored).
bool quit_taken;
struct sigaction quit_before;

// The signal dispositions for the current state; the lock is held.
void apply_ctrl_state() {
    bool routed = !ctrl_handlers().empty();
    set_disposition(SIGINT, ignore_ctrl_c ? SIG_IGN : routed ? on_ctrl_signal : SIG_DFL);
    if (routed && !quit_taken) {
        sigaction(SIGQUIT, nullptr, &quit_before);
        set_disposition(SIGQUIT, on_ctrl_signal);
        quit_taken = true;
    } else if (!routed && quit_taken) {
        sigaction(SIGQUIT, &quit_before, nullptr);
        quit_taken = false;
    }
}

void run_ctrl_handlers() {
    for (;;) {
        char event;
        ssize_t n = vopa::retry_interrupted([&] { return read(ctrl_pipe_read, &event, 1); });
        if (n != 1)
            return;
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard<std::mutex> guard(ctrl_lock);
            handlers = ctrl_handlers();
        }
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(DWORD(event));
        if (!handled) {
            int sig = event == CTRL_C_EVENT ? SIGINT : SIGQUIT;
            set_disposition(sig, SIG_DFL);
            kill(getpid(), sig);
        }
    }
}

// The pipe and the thread, made when the first handler routine comes; the
// lock is held.
bool start_ctrl_thread() {
    if (ctrl_pipe_read >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || !vopa::pair_above_std(fds))
        return false;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    ctrl_pipe_read = fds[0];
    ctrl_pipe_write.store(fds[1]);
    std::thread(run_ctrl_handlers).detach();
    return true;
}

} // namespace

extern "C" HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        return std_handles().handle[0];
    case STD_OUTPUT_HANDLE:
        return std_handles().handle[1];
    case STD_ERROR_HANDLE:
        return std_handles().handle[2];
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

// Text goes out in the terminal's character set, as a console window shows
// text in its own: KOI8-R to a KOI8-R terminal, whatever the DOS code page
// of the language (which files and pipes get, through GetOEMCP).
// Characters the set lacks become '?'. The count is of UTF-16 code units.
// A line feed stays a line feed: any carriage return on the screen is the
// terminal driver's doing.
extern "C" BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const void *lpBuffer,
                                     DWORD nNumberOfCharsToWrite, LPDWORD lpNumberOfCharsWritten,
                                     LPVOID) {
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = 0;
    vopa::file_object *file = vopa::handle_object_as<vopa::file_object>(hConsoleOutput);
    if (!file)
        return FALSE;
    // Only a terminal is a console; Windows fails a file or pipe handle so.
    if (!isatty(file->fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (nNumberOfCharsToWrite == 0)
        return TRUE;
    if (!lpBuffer || nNumberOfCharsToWrite > INT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string bytes;
    if (!terminal_bytes(std::u16string_view((const WCHAR *)lpBuffer, nNumberOfCharsToWrite), bytes))
        return FALSE;
    size_t done;
    if (!write_all(file->fd, bytes.data(), bytes.size(), done)) {
        SetLastError(write_error(file->fd, errno));
        return FALSE;
    }
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    return TRUE;
}

// Synchronous writes only: an OVERLAPPED request fails, since no handle
// here is opened for overlapped I/O.
extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    if (lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    vopa::file_object *file = vopa::handle_object_as<vopa::file_object>(hFile);
    if (!file)
        return FALSE;
    if (nNumberOfBytesToWrite == 0)
        return TRUE;
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t done;
    bool ok = write_all(file->fd, (const char *)lpBuffer, nNumberOfBytesToWrite, done);
    int err = errno;
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = DWORD(done);
    if (!ok) {
        SetLastError(write_error(file->fd, err));
        return FALSE;
    }
    return TRUE;
}

// (NULL, TRUE) makes the process ignore Ctrl+C, and SIG_IGN passes on to the
// programs it starts, as Windows documents the ignore flag to be inherited;
// (NULL, FALSE) takes that back. A handler routine is added to, or removed
// from, the list that the trampoline thread above calls.
extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    std::lock_guard<std::mutex> guard(ctrl_lock);
    if (!HandlerRoutine) {
        ignore_ctrl_c = Add;
    } else if (Add) {
        if (!start_ctrl_thread()) {
            vopa::set_last_error_from_errno();
            return FALSE;
        }
        ctrl_handlers().push_back(HandlerRoutine);
    } else {
        auto it = std::find(ctrl_handlers().rbegin(), ctrl_handlers().rend(), HandlerRoutine);
        if (it == ctrl_handlers().rend()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        ctrl_handlers().erase(std::next(it).base());
    }
    apply_ctrl_state();
    return TRUE;
}
