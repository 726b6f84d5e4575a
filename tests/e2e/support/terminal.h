// An interactive shell on a real terminal, typed at as a user types: what
// involves Ctrl+C, Ctrl+Z, job control and /dev/tty is tested through it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/support/run.h"

namespace e2e {

class terminal_shell {
  public:
    // bash without start-up files on a new pseudo-terminal, as the leader of
    // its session, with every signal at its default disposition.
    explicit terminal_shell(const options &opts = {});
    ~terminal_shell();
    terminal_shell(const terminal_shell &) = delete;
    terminal_shell &operator=(const terminal_shell &) = delete;

    void type(const std::string &keys);
    // Waits until text appears in the output after what earlier calls found;
    // false when it has not come within seconds (0: what has arrived).
    bool expect(const std::string &text, int seconds = 10);
    // Everything the terminal has shown so far.
    const std::string &output() const { return out_; }
    // The output after the last text that expect found.
    std::string rest() const { return out_.substr(seen_); }
    // The shell's process id, which is also its session's.
    pid_t pid() const { return pid_; }

  private:
    void read_for(int ms);
    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
    size_t seen_ = 0;
};

// The words as one command line for the shell, each quoted.
std::string shell_words(const std::vector<std::string> &words);

} // namespace e2e
