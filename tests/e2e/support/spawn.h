// A dorix that runs while the test acts on it: signals it, watches the
// processes it started, and collects its end later.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/support/run.h"

namespace e2e {

// Where the standard output of a started dorix goes.
enum class stdout_kind {
    file,        // a file, read back as outcome::out
    closed,      // no descriptor 1 at all
    broken_pipe, // a pipe whose reader is gone before dorix starts
    full_disk,   // /dev/full: every write fails with ENOSPC
};

// dorix started in a process group of its own (as a shell starts a job),
// with every signal at its default disposition and none blocked, whatever
// the test runner left behind: an inherited ignored SIGINT or SIGHUP would
// hide exactly what the tests look for. The standard input is /dev/null and
// the standard error goes to a file. A dorix that is still running at
// destruction is killed.
class started_dorix {
  public:
    started_dorix(const std::vector<std::string> &args, const options &opts = {},
                  stdout_kind out = stdout_kind::file);
    ~started_dorix();
    started_dorix(const started_dorix &) = delete;
    started_dorix &operator=(const started_dorix &) = delete;

    pid_t pid() const { return pid_; }
    // errno of a failed exec of dorix (E2BIG for arguments the kernel
    // refuses), or 0.
    int exec_errno() const { return exec_errno_; }
    // Waits until dorix ignores sig, as /proc shows it.
    bool wait_until_ignoring(int sig, int seconds = 10) const;
    // Waits for dorix to end; nullopt when it is still running after
    // seconds.
    std::optional<outcome> wait(int seconds = 20);

  private:
    pid_t pid_ = -1;
    int exec_errno_ = 0;
    bool reaped_ = false;
    temp_dir streams_;
};

// dorix started in a process group of its own with every standard stream on
// /dev/null, left to the caller to collect: many at once, as a guard test
// starts them.
pid_t start_unattended(const std::vector<std::string> &args, const options &opts = {});

// Runs dorix to its end with the given standard output.
outcome dorix_with_stdout(const std::vector<std::string> &args, const options &opts,
                          stdout_kind out);

// Waits up to seconds for the process to be gone (ended, or a zombie).
bool wait_until_gone(int pid, int seconds);

// The processes that a guard must end, each known by the pid it wrote to
// its file and by its command, which no other process here runs: "sleep
// 37". Counts those still alive after up to seconds (none: at once), and
// kills them, so that a failing test leaves none behind.
int count_survivors(const std::vector<std::string> &pid_files, int seconds);

} // namespace e2e
