/*
 * Starts dorix without waiting for its end, so that a test can signal it or watch it meanwhile.
 * The started_dorix constructor forks, prepares the child's signals and streams, and returns once
 * the exec has succeeded or failed; wait() later reaps the child and reads its streams from files
 * in streams_. The flag reaped_ ties wait() to the destructor, which kills only a child not yet
 * collected. The free functions cover one complete run, unattended starts, and polling for
 * processes known only by pid.
 */
#include "e2e/support/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

namespace e2e {

namespace {

// In the forked child, before exec: system calls only.
void reset_signals() {
    // Ignored signals and the blocked mask pass through exec, unlike handlers, so both must be
    // reset before it.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &default_action, nullptr); // fails harmlessly for KILL, STOP
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Puts the chosen target on descriptor 1, where dup2 leaves it without close-on-exec.
// broken_pipe_writer is used for broken_pipe alone and is -1 otherwise.
void set_stdout(stdout_kind out, const std::string &file, int broken_pipe_writer) {
    switch (out) {
    case stdout_kind::file: {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        break;
    }
    case stdout_kind::closed:
        close(1);
        break;
    case stdout_kind::broken_pipe:
        dup2(broken_pipe_writer, 1);
        break;
    case stdout_kind::full_disk: {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        close(fd);
        break;
    }
    }
}

// The signal mask of "SigIgn:" in /proc/<pid>/status, or 0.
unsigned long long ignored_signals(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            return strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

} // namespace

started_dorix::started_dorix(const std::vector<std::string> &args, const options &opts,
                             stdout_kind out) {
    // Built before the fork, so a wrapper is looked up along the test's own PATH, not one set in
    // opts. argv points into command, which must live until the exec.
    std::vector<std::string> command = dorix_command(args);
    std::vector<char *> argv = exec_argv(command);
    std::string out_file = streams_.path + "/out", err_file = streams_.path + "/err";

    // A pipe without a reader from the start: dorix's first write finds it
    // broken, however soon it comes.
    int broken[2] = {-1, -1};
    if (out == stdout_kind::broken_pipe) {
        if (pipe2(broken, O_CLOEXEC) != 0)
            abort();
        close(broken[0]);
    }
    // The exec's errno comes back through a close-on-exec pipe, which a
    // successful exec closes empty.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        abort();

    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        reset_signals();
        enter_options(opts);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // streams_.path is absolute, so the change of directory in enter_options() does not move
        // the stream files.
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        set_stdout(out, out_file, broken[1]);
        // Descriptors above 2 all carry close-on-exec except these two.
        close(devnull);
        close(err);
        execv(argv[0], argv.data());
        // Saved at once, because the write that follows may change errno.
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // Set here too, so that the group exists before the test signals it.
    setpgid(pid_, pid_);
    if (broken[1] >= 0)
        close(broken[1]);
    // The parent's own writer must go before the read: while it is open, a successful exec would
    // never show as end of file and the read would hang.
    close(report[1]);
    int error = 0;
    if (read(report[0], &error, sizeof error) == (ssize_t)sizeof error)
        exec_errno_ = error;
    close(report[0]);
}

started_dorix::~started_dorix() {
    // After wait() has reaped the child its pid may belong to another process, so it must not be
    // signalled. streams_ is destroyed after this body, when dorix is already dead.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool started_dorix::wait_until_ignoring(int sig, int seconds) const {
    // Signal n is bit n - 1 of the mask: SIGINT, 2, is tested with the value 2, and SIGHUP, 1,
    // with the value 1.
    unsigned long long bit = 1ULL << (sig - 1);
    for (int i = 0; i < seconds * 100; i++) {
        if (ignored_signals(pid_) & bit)
            return true;
        usleep(10000);
    }
    return false;
}

std::optional<outcome> started_dorix::wait(int seconds) {
    int status = 0;
    time_t deadline = time(nullptr) + seconds;
    for (;;) {
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_)
            break;
        // Checked after waitpid, so even 0 seconds looks once. reaped_ stays false here, so the
        // caller may wait again and the destructor still kills.
        if (time(nullptr) >= deadline)
            return std::nullopt;
        usleep(5000);
    }
    reaped_ = true;
    outcome o;
    if (WIFEXITED(status))
        o.exit_code = WEXITSTATUS(status);
    else
        o.signal = WTERMSIG(status);
    // For kinds other than file no "out" file is created, and o.out is then empty.
    o.out = read_file(streams_.path + "/out");
    o.err = read_file(streams_.path + "/err");
    return o;
}

outcome dorix_with_stdout(const std::vector<std::string> &args, const options &opts,
                          stdout_kind out) {
    started_dorix d(args, opts, out);
    std::optional<outcome> o = d.wait(opts.timeout_seconds);
    if (!o) {
        // exit_code stays -1 and signal 0, which ended_cleanly() reports as not ended. The
        // destructor of d kills the process on return.
        outcome timed_out;
        timed_out.err = "dorix did not end within " + std::to_string(opts.timeout_seconds) + " s";
        return timed_out;
    }
    return *o;
}

bool wait_until_gone(int pid, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        if (!process_alive(pid))
            return true;
        usleep(10000);
    }
    return false;
}

// The caller has to waitpid the result, or it stays a zombie. Signal settings are inherited as
// they are, and a failed exec shows only as exit code 127.
pid_t start_unattended(const std::vector<std::string> &args, const options &opts) {
    std::vector<std::string> command = dorix_command(args);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        enter_options(opts);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(command[0].c_str(), exec_argv(command).data());
        _exit(127);
    }
    return pid;
}

static bool survivor(const std::string &pid_file) {
    // A missing or empty file gives 0, which is refused: kill with 0 or a negative pid would reach
    // whole process groups.
    int pid = atoi(read_file(pid_file).c_str());
    if (pid <= 0)
        return false;
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are separated by NULs, hence the explicit length 5 + 1 + 2 = 8. The
    // literal is split because "\037" would be read as one octal escape. The command check guards
    // against a pid that was reused.
    return process_alive(pid) && cmdline.rfind(std::string("sleep\0"
                                                           "37",
                                                           8),
                                               0) == 0;
}

int count_survivors(const std::vector<std::string> &pid_files, int seconds) {
    int alive = 0;
    for (int round = 0; round < seconds * 50; round++) {
        // Counted afresh each round, so the result is the number alive in the last round, before
        // the kills below.
        alive = 0;
        for (const std::string &f : pid_files)
            alive += survivor(f);
        if (!alive)
            return 0;
        usleep(20000);
    }
    // Each process is checked again just before its kill, since it may have ended since the last
    // count.
    for (const std::string &f : pid_files)
        if (survivor(f))
            kill(atoi(read_file(f).c_str()), SIGKILL);
    return alive;
}

} // namespace e2e
