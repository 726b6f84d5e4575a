/*
 * Forks a child that runs a callable and writes its string into a pipe, which the parent reads to
 * the end before it checks the exit status.
 */
#include "support/child.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

std::string answer_in_child(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string answer = body();
        ssize_t written = write(fds[1], answer.data(), answer.size());
        _exit(written == (ssize_t)answer.size() ? 0 : 1);
    }
    // While the parent held this end open, read would never report end of file.
    close(fds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waitpid because a child whose answer overfills the pipe blocks until
    // someone reads.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return answer;
}

void set_variables(const std::vector<std::pair<const char *, const char *>> &variables) {
    for (const auto &[name, value] : variables) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

} // namespace test_support
