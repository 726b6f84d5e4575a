/*
 * Runs bash behind a pseudo-terminal and keeps the master end, through which keys go in and output
 * comes back. Both typing and expecting collect output through read_for into out_, and seen_ marks
 * how far expect has matched, so successive expectations must follow the order of the output.
 */
#include "e2e/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace e2e {

terminal_shell::terminal_shell(const options &opts) {
    struct winsize size = {24, 200, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        // Ignored signals and the signal mask survive exec, so both are reset here before bash
        // starts.
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++)
            sigaction(sig, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        enter_options(opts);
        // Set after enter_options, so that these values are the ones bash gets.
        setenv("PS1", "$ ", 1);
        setenv("TERM", "dumb", 1);
        setenv("HISTFILE", "/dev/null", 1);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", (char *)nullptr);
        _exit(127);
    }
    // Without this, the read loop in read_for would block once the output is drained, and type
    // could hang on a full terminal.
    if (pid_ > 0)
        fcntl(master_, F_SETFL, O_NONBLOCK);
}

terminal_shell::~terminal_shell() {
    if (pid_ <= 0)
        return;
    // The hang-up ends the shell, which hangs up its jobs in turn.
    close(master_);
    // Up to 200 polls of 10 ms give the shell about two seconds before SIGKILL; the waitpid after
    // that leaves no zombie.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void terminal_shell::type(const std::string &keys) {
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n > 0)
            done += (size_t)n;
        else
            read_for(10); // the terminal's buffer is full: let it drain
    }
}

void terminal_shell::read_for(int ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0)
        out_.append(buffer, (size_t)n);
}

bool terminal_shell::expect(const std::string &text, int seconds) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // What has arrived is always read at least once.
    for (bool read_once = false;; read_once = true) {
        size_t at = out_.find(text, seen_);
        if (at != std::string::npos) {
            // Moves past the match, so the same prompt is not found twice: in "a$ b$ ", the first
            // search for "$ " sets this to 3 and the next matches at 4. A failed search leaves it
            // alone.
            seen_ = at + text.size();
            return true;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (read_once && now.tv_sec - start.tv_sec >= seconds)
            return false;
        read_for(50);
    }
}

std::string shell_words(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        // A single quote cannot be escaped inside single quotes, so it closes them, adds an
        // escaped quote and reopens them: it's becomes 'it'\''s'. An empty word still yields ''.
        for (char c : w)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

} // namespace e2e
