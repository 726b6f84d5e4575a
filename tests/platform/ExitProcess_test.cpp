// ExitProcess, in forked children: the exit code, the runtime's streams
// flushed, and neither atexit handlers nor static destructors run.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

void say(const char *text) {
    ssize_t n = write(STDOUT_FILENO, text, strlen(text));
    (void)n;
}

void atexit_handler() {
    say("[atexit]");
}

struct static_object {
    ~static_object() { say("[destructor]"); }
};

enum class ending { exit_process, exit_process_on_a_thread, c_exit };

struct child_result {
    int status;
    std::string out;
    std::string file;
};

// Runs a child that leaves text in the buffers of its standard output and of
// a file it opened, registers an atexit handler and constructs a static
// object, then ends as told with code.
child_result run_child(ending how, UINT code) {
    char path[] = "/tmp/ExitProcess_test.XXXXXX";
    int file_fd = mkstemp(path);
    EXPECT_GE(file_fd, 0);
    close(file_fd);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr); // nothing of ours may be flushed twice
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // Without a newline the text stays in the buffer, line-buffered or
        // not, until something flushes it.
        printf("[stdout %u]", code);
        FILE *f = fopen(path, "w");
        if (!f)
            _exit(99);
        fprintf(f, "[file %u]", code);
        atexit(atexit_handler);
        static static_object object;
        (void)object;
        switch (how) {
        case ending::exit_process:
            ExitProcess(code);
        case ending::exit_process_on_a_thread: {
            std::thread t([code] { ExitProcess(code); });
            t.join(); // never returns: the process ends first
            _exit(98);
        }
        case ending::c_exit:
            exit((int)code);
        }
    }
    EXPECT_GT(pid, 0);
    close(fds[1]);
    child_result r;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        r.out.append(buffer, (size_t)n);
    close(fds[0]);
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    FILE *f = fopen(path, "r");
    if (f) {
        while ((n = (ssize_t)fread(buffer, 1, sizeof buffer, f)) > 0)
            r.file.append(buffer, (size_t)n);
        fclose(f);
    }
    unlink(path);
    return r;
}

TEST(ExitProcess, Cases) {
    struct exit_case {
        const char *name;
        ending how;
        UINT code;
        bool cleanup_runs;
    } cases[] = {
        {"success", ending::exit_process, 0, false},
        {"failure", ending::exit_process, 1, false},
        {"any code", ending::exit_process, 42, false},
        {"highest code a Unix parent sees", ending::exit_process, 255, false},
        {"from another thread", ending::exit_process_on_a_thread, 7, false},
        // The fixture's check: exit() runs what ExitProcess must not.
        {"C exit", ending::c_exit, 3, true},
    };
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_child(c.how, c.code);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), (int)c.code);
        std::string code = std::to_string(c.code);
        EXPECT_NE(r.out.find("[stdout " + code + "]"), std::string::npos) << r.out;
        EXPECT_EQ(r.file, "[file " + code + "]");
        EXPECT_EQ(r.out.find("[atexit]") != std::string::npos, c.cleanup_runs) << r.out;
        EXPECT_EQ(r.out.find("[destructor]") != std::string::npos, c.cleanup_runs) << r.out;
    }
}

} // namespace
