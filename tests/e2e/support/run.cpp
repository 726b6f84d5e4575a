/*
 * Starts a program in a forked child, collects its two output streams while it runs, and turns its
 * wait status into an outcome. dorix() builds the command with dorix_command() and hands it to
 * run(), where the child applies enter_options(), redirects its streams and then execs. The
 * remaining helpers handle temporary files and look at files and processes by polling. The build
 * and the wrapper are read from the environment at each call, so nothing is cached between runs.
 */
#include "e2e/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Takes what is there now. The descriptor must be non-blocking: an empty pipe then ends the loop
// with an error, where a blocking read would hold up run() and its deadline.
void drain(int fd, std::string &into) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        into.append(buffer, size_t(n));
}

} // namespace

outcome run(const std::string &program, const std::vector<std::string> &args, const options &opts) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the program. The copies that dup2 makes
    // on 1 and 2 do not carry the flag and so survive the exec.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        abort();
    int master = -1, slave = -1;
    if (opts.stdout_pty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        abort();

    pid_t pid = fork();
    if (pid == 0) {
        enter_options(opts);
        if (opts.stdout_closed) {
            close(1);
        } else if (opts.stdout_pty) {
            dup2(slave, 1);
        } else if (!opts.stdout_file.empty()) {
            int fd = open(opts.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        execv(program.c_str(), exec_argv(args).data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. A failed
        // exec shows up to the caller as exit code 127.
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (slave >= 0)
        close(slave);

    outcome o;
    int read_out = opts.stdout_pty ? master : out_pipe[0];
    fcntl(read_out, F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    // Reads until dorix has ended, then takes what is left without waiting
    // for end of file: a child it started may hold the streams open.
    time_t deadline = time(nullptr) + opts.timeout_seconds;
    int status = 0;
    for (;;) {
        struct pollfd fds[2] = {{read_out, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // Wakes at least every 50 ms, so an end without output and the deadline are both noticed.
        // Draining in each round also keeps the child from blocking on a full pipe.
        poll(fds, 2, 50);
        drain(read_out, o.out);
        drain(err_pipe[0], o.err);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (time(nullptr) >= deadline) {
            // The kill makes a time-out appear as signal 9 in the outcome. The blocking waitpid
            // then reaps the child and fills status.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    // Output written between the last drain and the child's end is still in the pipe and is
    // fetched here.
    drain(read_out, o.out);
    drain(err_pipe[0], o.err);
    if (WIFEXITED(status))
        o.exit_code = WEXITSTATUS(status);
    else
        o.signal = WTERMSIG(status);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (master >= 0)
        close(master);
    return o;
}

void enter_options(const options &opts) {
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
        _exit(126);
    for (const auto &[name, value] : opts.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

// The pointers hold only while args lives unchanged, so the vector must not outlive it. The
// closing null pointer is what execv takes as the end.
std::vector<char *> exec_argv(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

bool testing_image() {
    const char *build = getenv("DORIX_E2E_BUILD");
    return build && strcmp(build, "windows") == 0;
}

const char *dorix_program() {
    return testing_image() ? DORIX_IMAGE_RUNNER : DORIX_NATIVE_EXE;
}

std::vector<std::string> dorix_command(const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    if (const char *wrapper = getenv("DORIX_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    // execv does not search PATH: the wrapper's program is found here.
    if (!argv.empty() && argv[0].find('/') == std::string::npos) {
        // An empty PATH entry means the current directory. If nothing matches, argv[0] keeps its
        // bare name and execv looks for it in the working directory only.
        std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        for (std::string dir; std::getline(path, dir, ':');) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + argv[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                argv[0] = candidate;
                break;
            }
        }
    }
    // With the wrapper "valgrind -q" and the argument "x" the result is valgrind's path, "-q",
    // dorix, "x". A wrapper of blanks alone adds no words, so dorix comes first.
    argv.push_back(DORIX_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

outcome dorix(const std::vector<std::string> &args, const options &opts) {
    std::vector<std::string> argv = dorix_command(args);
    return run(argv[0], argv, opts);
}

temp_dir::temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/dorix-e2e-XXXXXX";
    path = mkdtemp(name);
}

temp_dir::~temp_dir() {
    // With an error_code, remove_all reports a failed removal there and does not throw it out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name, const std::string &content,
                           bool executable) const {
    std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the mode changes or the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    if (executable)
        chmod(p.c_str(), 0755);
    return p;
}

// A file that cannot be opened reads as "", the same as an empty one; process_alive() relies on
// this for a pid that is gone.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::optional<std::string> wait_for_file(const std::string &path, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
            // A size above 0 may be seen in the middle of writing; the pause gives the writer 20
            // ms to finish.
            usleep(20000);
            return read_file(path);
        }
        usleep(50000);
    }
    return std::nullopt;
}

// A zombie has ended: only its parent has not looked yet.
bool process_alive(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold ")", so the last one counts. In "12 (a) b) Z 1" the
    // state is the Z two characters after it.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

} // namespace e2e
