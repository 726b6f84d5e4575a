// End-to-end: the guard of a waited child holds from its first
// instruction. A dorix killed at any moment leaves no child running; where
// the guard cannot be had, nothing starts and dorix says why. Also what the
// child inherits from surroundings that could take it away: an ignored
// SIGCHLD, closed standard handles.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"
#include "e2e/support/spawn.h"
#include "e2e/support/terminal.h"

using e2e::english;
using e2e::message_103;
using e2e::options;
using e2e::outcome;
using e2e::started_dorix;
using e2e::temp_dir;

namespace {

// The sanitizer build starts each dorix several times slower: it runs a
// smaller share of the random kills, with the same shape.
#if defined(__SANITIZE_ADDRESS__)
constexpr int random_kills = 250;
#else
constexpr int random_kills = 1000;
#endif

// A copy of a program that is set-group-ID to a group other than this
// process's where that can be had (the exec then changes the credentials,
// and the kernel clears the child's parent-death signal), else to its own.
std::string set_group_id_copy(const temp_dir &dir, const std::string &program) {
    std::string copy =
        dir.file("sgid-" + program.substr(program.rfind('/') + 1), e2e::read_file(program), true);
    if (chown(copy.c_str(), (uid_t)-1, 65534) != 0) {
        // Not permitted: the group stays this process's.
    }
    chmod(copy.c_str(), 02755);
    return copy;
}

// The shells that run the child's script: a plain one, guarded by its
// death signal, and a set-group-ID one, guarded by a watchdog.
struct shells {
    temp_dir dir;
    std::vector<std::string> programs = {"/bin/sh", set_group_id_copy(dir, "/bin/sh")};
};

// Starts dorix on the script with its pid file as the argument; the
// script's child writes its pid there.
pid_t start_dorix(const std::string &shell, const std::string &script, const std::string &pid_file,
                  std::vector<std::string> console) {
    std::vector<std::string> args = {"/wait"};
    args.insert(args.end(), console.begin(), console.end());
    args.insert(args.end(), {"/unix", shell, "-c", script, "sh", pid_file});
    return e2e::start_unattended(args);
}

} // namespace

// Each child's first act is to kill its dorix, 200 at once: a quarter each
// with and without /b, by the plain and the set-group-ID shell.
TEST(Guard, NoSurvivorAmongChildrenThatKillTheirDorixAtOnce) {
    temp_dir dir;
    shells sh;
    std::vector<std::string> pid_files;
    std::vector<pid_t> dorixes;
    for (int i = 0; i < 200; i++) {
        pid_files.push_back(dir.path + "/pid" + std::to_string(i));
        dorixes.push_back(start_dorix(
            sh.programs[i / 2 % 2], "kill -KILL $PPID; echo $$ > \"$1\"; exec sleep 37",
            pid_files.back(), i % 2 ? std::vector<std::string>{"/b"} : std::vector<std::string>{}));
    }
    int killed = 0;
    for (pid_t d : dorixes) {
        int status = 0;
        waitpid(d, &status, 0);
        killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    EXPECT_EQ(killed, 200) << "every dorix was killed by its child";
    EXPECT_EQ(e2e::count_survivors(pid_files, 2), 0);
}

// dorix killed at a random moment of its first 30 ms: before, during and
// after the child's start.
TEST(Guard, NoSurvivorAmongDorixesKilledAtRandomMoments) {
    temp_dir dir;
    shells sh;
    std::mt19937 random(12345);
    std::vector<std::string> pid_files;
    constexpr int parallel = 10;
    for (int i = 0; i < random_kills; i += parallel) {
        pid_t batch[parallel];
        for (int j = 0; j < parallel; j++) {
            pid_files.push_back(dir.path + "/pid" + std::to_string(i + j));
            batch[j] = start_dorix(
                sh.programs[j / 2 % 2], "echo $$ > \"$1\"; exec sleep 37", pid_files.back(),
                j % 2 ? std::vector<std::string>{"/b"} : std::vector<std::string>{});
        }
        int delays[parallel];
        for (int j = 0; j < parallel; j++)
            delays[j] = (int)(random() % 30000);
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (bool pending = true; pending;) {
            pending = false;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsed =
                (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
            for (int j = 0; j < parallel; j++) {
                if (batch[j] > 0 && elapsed >= delays[j]) {
                    kill(batch[j], SIGKILL);
                    waitpid(batch[j], nullptr, 0);
                    batch[j] = -1;
                }
                pending = pending || batch[j] > 0;
            }
            usleep(200);
        }
    }
    EXPECT_EQ(e2e::count_survivors(pid_files, 2), 0) << "of " << random_kills;
}

// A descriptor limit too low for the guard: the child never runs, and dorix
// says so with message 103; any limit that leaves room runs it guarded. The
// watchdog of a set-group-ID image needs more descriptors than the death
// signal of a plain one.
TEST(Guard, WithoutItsGuardNothingStarts) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks open descriptors of their own (a pipe to test
    // whether memory can be read), which such limits take away: their
    // reports, not dorix's behaviour, would be tested.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    // So does a tool that runs dorix (valgrind).
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "the wrapper of dorix needs descriptors of its own";
    temp_dir dir;
    std::vector<std::string> programs = {"/usr/bin/touch",
                                         set_group_id_copy(dir, "/usr/bin/touch")};
    for (const std::string &program : programs) {
        int failures = 0, runs = 0;
        for (int limit = 4; limit <= 16; limit++) {
            SCOPED_TRACE(program + ", descriptor limit " + std::to_string(limit));
            std::string marker = dir.path + "/ran" + std::to_string(limit);
            unlink(marker.c_str());
            std::string command =
                "ulimit -n " + std::to_string(limit) + "; exec " +
                e2e::shell_words(e2e::dorix_command({"/wait", "/b", "/unix", program, marker}));
            outcome r = e2e::run("/bin/bash", {"bash", "-c", command}, english());
            EXPECT_EQ(r.signal, 0);
            // Descriptors that the test's own runner passed on may leave the
            // loader none for the C library (a dynamic build): dorix never ran.
            if (r.exit_code == 127 &&
                r.err.find("error while loading shared libraries") != std::string::npos)
                continue;
            // Or none for dorix to open the file that it is to start with:
            // it cannot name it.
            if (r.exit_code == 1 &&
                r.out == "Could not translate the specified Unix filename to a DOS filename.") {
                EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a child ran";
                continue;
            }
            if (r.exit_code == 0) {
                runs++;
                EXPECT_TRUE(access(marker.c_str(), F_OK) == 0);
            } else {
                failures++;
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(r.out, message_103 + "The system cannot open the file.\n\n") << r.err;
                usleep(50000);
                EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a child ran without its guard";
            }
        }
        EXPECT_GT(failures, 0) << "no limit was low enough";
        EXPECT_GT(runs, 0) << "no limit was high enough";
    }
}

// A parent that ignores SIGCHLD would have the kernel collect the child at
// its end, and the wait would lose its exit code.
TEST(Inheritance, AnIgnoredSigchldDoesNotTakeTheExitCode) {
    std::vector<std::string> command =
        e2e::dorix_command({"/wait", "/b", "/unix", "/bin/sh", "-c", "exit 3"});
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execv(command[0].c_str(), e2e::exec_argv(command).data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The child gets exactly the standard handles that dorix had: a closed one
// stays closed, the open ones stay where they were, and no descriptor of
// dorix's own takes their place.
TEST(Inheritance, TheChildHasExactlyTheStandardHandlesOfDorix) {
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "a tool that runs dorix holds descriptors of its own";
    struct {
        const char *redirections;
        const char *open; // the descriptors the child has open
        const char *err;  // what reached err.txt
    } cases[] = {
        {"<&- >&- 2>err.txt", "2", "E\n"},
        {"<&- 2>err.txt", "1 2", "E\n"},
        {">&- 2>err.txt", "0 2", "E\n"},
        {"<&- >&- 2>&-", "", ""},
        {"</dev/null >/dev/null 2>err.txt", "0 1 2", "E\n"},
    };
    // By its Unix path, and found along PATH, which reads listings while the
    // standard descriptors are closed.
    const std::vector<std::vector<std::string>> targets = {{"/unix", "/bin/sh"}, {"sh"}};
    for (const auto &target : targets)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.redirections) + ", " + target.back());
            temp_dir dir;
            options o = english();
            o.cwd = dir.path;
            o.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
            // The shell looks at its descriptors before any redirection of its
            // own opens one.
            std::string script =
                "r=; for n in 0 1 2; do [ -e /proc/$$/fd/$n ] && r=\"$r$n \"; done; "
                "echo \"$r\" > '" +
                dir.path + "/fds.txt'; echo E >&2; exit 3";
            std::vector<std::string> args = {"/wait", "/b"};
            args.insert(args.end(), target.begin(), target.end());
            args.insert(args.end(), {"-c", script});
            std::string command =
                "exec " + e2e::shell_words(e2e::dorix_command(args)) + " " + c.redirections;
            outcome r = e2e::run("/bin/sh", {"sh", "-c", command}, o);
            EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
            std::string listing = e2e::read_file(dir.path + "/fds.txt"), fds;
            for (char ch : listing)
                if (ch != '\n')
                    fds += ch;
            if (!fds.empty())
                fds.pop_back();
            EXPECT_EQ(fds, c.open);
            EXPECT_EQ(e2e::read_file(dir.path + "/err.txt"), c.err);
        }
}

// An exec that fails in the child says so with message 103, and nothing
// else reaches the streams: the child's failure path leaves no sanitizer
// report behind.
TEST(Inheritance, AFailedExecPrintsOnlyMessage103) {
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "valgrind does not survive a failed exec in the child";
    temp_dir dir;
    std::string program = dir.file("busy", e2e::read_file("/bin/true"), true);
    // Open for writing, the image cannot be executed (ETXTBSY).
    int writer = open(program.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    outcome r = e2e::dorix({"/wait", "/b", "/unix", program}, english());
    close(writer);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, message_103 +
                         "The process cannot access the file because it is being used by another "
                         "process.\n\n");
    EXPECT_EQ(r.err, "");
}
