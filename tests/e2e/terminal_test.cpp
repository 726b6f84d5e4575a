// End-to-end: a waited program on a real terminal, typed at through an
// interactive shell. It shares dorix's terminal, session and process group
// with or without /b: Ctrl+C ends it and dorix reports 130, Ctrl+Z stops
// both and fg continues both, /dev/tty opens, a shell inside has job
// control, and a dorix in the background stays a background job.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"
#include "e2e/support/terminal.h"

using e2e::english;
using e2e::terminal_shell;

namespace {

// The command line that runs dorix with args in the shell. The scripts
// print their markers through arithmetic, so that the terminal's echo of
// the typed line never matches them.
std::string dorix_line(const std::vector<std::string> &args) {
    return e2e::shell_words(e2e::dorix_command(args));
}

// The state letter of a process in /proc, or 0 when it is gone.
char state_of(pid_t pid) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

pid_t parent_of(pid_t pid) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos ? -1 : atoi(stat.c_str() + paren + 4);
}

// Whether holds() comes true within seconds; it is asked every 10 ms.
template <class Predicate> bool within(int seconds, Predicate holds) {
    for (int i = 0; i < seconds * 100; i++) {
        if (holds())
            return true;
        usleep(10000);
    }
    return holds();
}

bool stopped_within(pid_t pid, int seconds) {
    return within(seconds, [pid] { return state_of(pid) == 'T'; });
}

// Whether sig is in a signal set of /proc/<pid>/status ("SigIgn", "SigPnd").
bool in_signal_set(pid_t pid, const std::string &set, int sig) {
    std::string status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\n" + set + ":");
    if (at == std::string::npos)
        return false;
    unsigned long long bits = strtoull(status.c_str() + at + set.size() + 2, nullptr, 16);
    return (bits >> (sig - 1)) & 1;
}

// Whether a process has taken delivery of sig: it is pending neither for
// the process nor for its thread group.
bool delivered(pid_t pid, int sig) {
    return !in_signal_set(pid, "SigPnd", sig) && !in_signal_set(pid, "ShdPnd", sig);
}

// Whether the dorix processes between the shell and a program they wait
// for (its parent, its parent's parent, ...) all ignore Ctrl+C, as a dorix
// does once its wait has begun; a Ctrl+C typed before would end one.
bool waiting_dorixes_ignore_ctrl_c(pid_t program, pid_t shell) {
    int dorixes = 0;
    for (pid_t p = parent_of(program); p > 1 && p != shell; p = parent_of(p), dorixes++)
        if (!in_signal_set(p, "SigIgn", SIGINT))
            return false;
    return dorixes > 0;
}

// Whether a process runs, continued, in the foreground group of its
// terminal: what it reads next is what is typed next.
bool runs_in_the_foreground(pid_t pid) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    char state;
    int ppid, pgrp, session, tty, foreground;
    return paren != std::string::npos &&
           sscanf(stat.c_str() + paren + 1, " %c %d %d %d %d %d", &state, &ppid, &pgrp, &session,
                  &tty, &foreground) == 6 &&
           state != 'T' && state != 't' && state != 'Z' && pgrp == foreground;
}

// Whether a process is blocked in a wait for a child (wait4, waitid).
bool waits_for_a_child(pid_t pid) {
    return e2e::read_file("/proc/" + std::to_string(pid) + "/wchan") == "do_wait";
}

// The process of the shell's session that runs the program called name in
// the terminal's foreground, once there is one within seconds; 0 when none.
pid_t foreground_program_within(pid_t shell, const std::string &name, int seconds) {
    pid_t found = 0;
    within(seconds, [&] {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = atoi(entry.path().filename().c_str());
            std::string stat = e2e::read_file(entry.path().string() + "/stat");
            int session = 0;
            size_t paren = stat.rfind(')');
            if (pid > 0 && paren != std::string::npos &&
                sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %d", &session) == 1 &&
                session == shell &&
                e2e::read_file(entry.path().string() + "/comm") == name + "\n" &&
                runs_in_the_foreground(pid)) {
                found = pid;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The process id that a script printed after its READY-42 marker, once its
// line is complete; 0 when none came.
pid_t ready_pid(terminal_shell &t) {
    if (!t.expect("READY-42 ") || !t.expect("\n"))
        return 0;
    return atoi(t.output().c_str() + t.output().rfind("READY-42 ") + 9);
}

// Whether, within seconds, every process of the shell's session outside the
// shell's own group is stopped, and there is one. bash reports a job stopped
// once its own children are; a grandchild (the program a dorix runs) still
// on its way to the stop would take the first byte typed at the shell.
bool job_stopped_within(pid_t shell, int seconds) {
    return within(seconds, [shell] {
        int members = 0, stopped = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = atoi(entry.path().filename().c_str());
            if (pid <= 0)
                continue;
            std::string stat = e2e::read_file(entry.path().string() + "/stat");
            size_t paren = stat.rfind(')');
            char state;
            int ppid, pgrp, session;
            if (paren == std::string::npos ||
                sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) !=
                    4 ||
                session != shell || pgrp == shell)
                continue;
            members++;
            stopped += state == 'T';
        }
        return members > 0 && stopped == members;
    });
}

const std::vector<std::vector<std::string>> consoles = {{"/b"}, {}};

// The command line of a waited program in the given console, typed at the
// shell: /wait, the console's options, then the program by its Unix path.
std::string waited_line(const std::vector<std::string> &console,
                        std::initializer_list<std::string> program) {
    std::vector<std::string> args = {"/wait"};
    args.insert(args.end(), console.begin(), console.end());
    args.push_back("/unix");
    args.insert(args.end(), program);
    return dorix_line(args);
}

// valgrind, running dorix, takes the stop signals itself: job control is
// then its own, not dorix's.
bool stops_belong_to_a_wrapper() {
    return getenv("DORIX_WRAPPER") != nullptr;
}

std::string shown(const std::vector<std::string> &console) {
    return console.empty() ? "a console of its own" : "dorix's console (/b)";
}

} // namespace

TEST(Terminal, CtrlCEndsTheChildAndDorixExits130) {
    for (const auto &console : consoles) {
        SCOPED_TRACE(shown(console));
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        // The status is asked for on a line of its own: bash gives up the
        // rest of a line whose command died of Ctrl+C.
        t.type(waited_line(console, {"/bin/sh", "-c", "echo READY-$((6*7)) $$; exec sleep 30"}) +
               "\n");
        pid_t child = ready_pid(t);
        ASSERT_GT(child, 0) << t.output();
        ASSERT_TRUE(within(5, [&] { return waiting_dorixes_ignore_ctrl_c(child, t.pid()); }));
        t.type("\x03");
        ASSERT_TRUE(t.expect("$ ")) << t.output();
        t.type("echo \"code=$?\"\n");
        EXPECT_TRUE(t.expect("code=130")) << t.output();
    }
}

// A shell stops a loop for a command that died of Ctrl+C, not for one that
// exited with 130: dorix, whose waited program died of SIGINT, dies of the
// same signal, so the loop around it stops as around the program itself,
// and $? is still 130. Any other end keeps its code, and the loop goes on.
TEST(Terminal, CtrlCStopsALoopAroundDorix) {
    struct {
        const char *what;
        const char *key;
        const char *program; // sh -c, with the round as $0
        const char *code;
        bool stops;
    } cases[] = {
        {"Ctrl+C", "\x03", "echo READY-$((6*7)) $$ $0; exec sleep 30", "code=130", true},
        {"an exit with 130", "", "echo READY-$((6*7)) $$ $0; exit 130", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        // No core file of the program's own for the quit key.
        t.type("ulimit -c 0; for round in 1 2 3; do " +
               waited_line({"/b"}, {"/bin/sh", "-c", c.program}) +
               " \"$round\"; echo \"after-$((40+2))-$round\"; done\n");
        pid_t child = ready_pid(t);
        ASSERT_GT(child, 0) << t.output();
        if (!c.stops) {
            // Every round ran to its end.
            EXPECT_TRUE(t.expect("after-42-1")) << t.output();
            EXPECT_TRUE(t.expect("READY-42 ")) << t.output();
            EXPECT_TRUE(t.expect("after-42-3")) << t.output();
            continue;
        }
        ASSERT_TRUE(within(5, [&] { return waiting_dorixes_ignore_ctrl_c(child, t.pid()); }));
        t.type(c.key);
        ASSERT_TRUE(t.expect("$ ")) << t.output();
        t.type("echo \"code=$?\"\n");
        EXPECT_TRUE(t.expect(c.code)) << t.output();
        EXPECT_EQ(t.output().find("after-42-1"), std::string::npos) << t.output();
        // The first round alone began.
        EXPECT_EQ(t.output().find("READY-42 "), t.output().rfind("READY-42 ")) << t.output();
    }
}

// The quit key: dorix dies of SIGQUIT as its program did, which bash reports
// as "Quit", without a core file of dorix's own; $? is 131.
TEST(Terminal, TheQuitKeyEndsDorixByTheSameSignal) {
    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    t.type("ulimit -c unlimited; " +
           waited_line({"/b"},
                       {"/bin/sh", "-c", "ulimit -c 0; echo READY-$((6*7)) $$; exec sleep 30"}) +
           "\n");
    pid_t child = ready_pid(t);
    ASSERT_GT(child, 0) << t.output();
    // Ignored by dorix during the wait, as Ctrl+C is.
    ASSERT_TRUE(within(5, [&] { return in_signal_set(parent_of(child), "SigIgn", SIGQUIT); }));
    t.type("\x1c");
    EXPECT_TRUE(t.expect("Quit")) << t.output();
    ASSERT_TRUE(t.expect("$ ")) << t.output();
    t.type("echo \"code=$?\"\n");
    EXPECT_TRUE(t.expect("code=131")) << t.output();
    EXPECT_EQ(t.output().find("core dumped"), std::string::npos) << t.output();
}

TEST(Terminal, CtrlZStopsBothAndFgContinuesBoth) {
    if (stops_belong_to_a_wrapper())
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    for (const auto &console : consoles) {
        SCOPED_TRACE(shown(console));
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        t.type(waited_line(console, {"/bin/sh", "-c",
                                     "echo READY-$((6*7)) $$; read line; echo got-$line; exit 5"}) +
               "\n");
        pid_t child = ready_pid(t);
        ASSERT_GT(child, 0) << t.output();
        pid_t dorix = parent_of(child);
        ASSERT_GT(dorix, 0);

        t.type("\x1a");
        EXPECT_TRUE(t.expect("Stopped")) << t.output();
        EXPECT_TRUE(stopped_within(child, 5)) << "the child runs on";
        EXPECT_TRUE(stopped_within(dorix, 5)) << "dorix runs on";

        t.type("fg\n");
        EXPECT_TRUE(within(5, [&] { return runs_in_the_foreground(child); })) << "the child stays";
        EXPECT_TRUE(within(5, [&] { return runs_in_the_foreground(dorix); })) << "dorix stays";
        t.type("hello\n");
        EXPECT_TRUE(t.expect("got-hello")) << t.output();
        // fg reports the status of the job: dorix's, the child's code.
        t.type("echo \"code=$?\"\n");
        EXPECT_TRUE(t.expect("code=5")) << t.output();
    }
}

// The shell takes the terminal back when dorix stops, so dorix stops only
// once its child has: a program that tidies up before it stops (an editor
// restoring the terminal) is already stopped when the shell says so, and
// cannot read what is typed next. One that ignores Ctrl+Z keeps the
// terminal, as it would without dorix.
TEST(Terminal, DorixStopsOnlyAfterItsChild) {
    if (stops_belong_to_a_wrapper())
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    for (const auto &console : consoles) {
        SCOPED_TRACE(shown(console));
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        t.type(waited_line(console, {"/bin/bash", "-c",
                                     "trap 'sleep 1; kill -STOP $$' TSTP; echo READY-$((6*7)) $$; "
                                     "while :; do read -t 0.1 line; done"}) +
               "\n");
        pid_t child = ready_pid(t);
        ASSERT_GT(child, 0) << t.output();
        t.type("\x1a");
        ASSERT_TRUE(t.expect("Stopped")) << t.output();
        EXPECT_EQ(state_of(child), 'T') << "the shell has the terminal while the child runs";
        t.type("kill -KILL %1; wait; echo DONE-$((6*7))\n");
        EXPECT_TRUE(t.expect("DONE-42")) << t.output();
    }

    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    t.type(dorix_line({"/wait", "/unix", "/bin/sh", "-c",
                       "trap '' TSTP; echo READY-$((6*7)) $$; read line; echo got-$line; exit 6"}) +
           "; echo \"code=$?\"\n");
    pid_t child = ready_pid(t);
    ASSERT_GT(child, 0) << t.output();
    pid_t dorix = parent_of(child);
    t.type("\x1a");
    // The terminal echoes ^Z once it has sent the signal; what is typed next
    // waits until dorix has taken it, so that a dorix that wrongly stopped
    // has done so.
    ASSERT_TRUE(t.expect("^Z")) << t.output();
    ASSERT_TRUE(within(5, [&] { return delivered(dorix, SIGTSTP); }));
    t.type("hello\n");
    EXPECT_TRUE(t.expect("got-hello")) << t.output();
    EXPECT_TRUE(t.expect("code=6")) << t.output();
}

// A child that stops on its own, alone, stops dorix too, so that the shell
// gets the terminal back; fg continues the group.
TEST(Terminal, AChildThatStopsItselfStopsDorix) {
    if (stops_belong_to_a_wrapper())
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    t.type(dorix_line({"/wait", "/b", "/unix", "/bin/sh", "-c",
                       "kill -STOP $$; echo AFTER-$((6*7)); exit 4"}) +
           "\n");
    EXPECT_TRUE(t.expect("Stopped")) << t.output();
    t.type("fg\n");
    EXPECT_TRUE(t.expect("AFTER-42")) << t.output();
    t.type("echo \"code=$?\"\n");
    EXPECT_TRUE(t.expect("code=4")) << t.output();
}

TEST(Terminal, DevTtyOpens) {
    for (const auto &console : consoles) {
        SCOPED_TRACE(shown(console));
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        t.type(waited_line(console, {"/bin/sh", "-c", "echo TTY-$((6*7)) >/dev/tty"}) +
               "; echo \"code=$?\"\n");
        EXPECT_TRUE(t.expect("TTY-42")) << t.output();
        EXPECT_TRUE(t.expect("code=0")) << t.output();
    }
}

TEST(Terminal, AnInteractiveShellHasJobControl) {
    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    // The inner shell's prompt, which its echo cannot show.
    t.type("PS1='in''ner> ' " +
           dorix_line({"/wait", "/unix", "/bin/bash", "--norc", "--noprofile", "-i"}) +
           "; echo \"code=$?\"\n");
    ASSERT_TRUE(t.expect("inner> ")) << t.output();
    t.type("case $- in *m*) echo JC-$((6*7));; esac\n");
    EXPECT_TRUE(t.expect("JC-42")) << t.output();
    // A job of the inner shell stops and continues under its control.
    t.type("sleep 30\n");
    pid_t sleep = foreground_program_within(t.pid(), "sleep", 10);
    ASSERT_GT(sleep, 0) << t.output();
    // As when a user types it: the job runs in the foreground and the inner
    // shell waits for it.
    pid_t inner = parent_of(sleep);
    ASSERT_TRUE(within(10, [inner] { return waits_for_a_child(inner); })) << t.output();
    t.type("\x1a");
    EXPECT_TRUE(t.expect("Stopped")) << t.output();
    // fg continues it in the foreground, where Ctrl+C ends it; the inner
    // shell collects it there, so that the exit is not refused for a
    // stopped job.
    t.type("fg\n");
    ASSERT_TRUE(within(10, [&] {
        return runs_in_the_foreground(sleep) && waits_for_a_child(inner);
    })) << t.output();
    t.type("\x03");
    ASSERT_TRUE(within(10, [&] { return state_of(sleep) == 0; })) << t.output();
    t.type("exit 3\n");
    EXPECT_TRUE(t.expect("code=3")) << t.output();
    EXPECT_EQ(t.output().find("no job control"), std::string::npos) << t.output();
}

// In the background the child is in dorix's background group: reading the
// terminal stops it (and dorix) instead of taking what the user types.
TEST(Terminal, ABackgroundDorixDoesNotStealInput) {
    if (stops_belong_to_a_wrapper())
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    t.type(dorix_line({"/wait", "/b", "/unix", "/bin/cat"}) + " &\n");
    ASSERT_TRUE(t.expect("[1] ")) << t.output();
    // cat has read the terminal and stopped, and dorix after it.
    ASSERT_TRUE(job_stopped_within(t.pid(), 10)) << t.output();
    t.type("echo TYPED-$((6*7))\n");
    EXPECT_TRUE(t.expect("TYPED-42")) << t.output();
    t.type("jobs\n");
    EXPECT_TRUE(t.expect("Stopped")) << t.output();
    t.type("kill -KILL %1; wait; echo DONE-$((6*7))\n");
    EXPECT_TRUE(t.expect("DONE-42")) << t.output();
}

// dorix is not always the shell's job leader nor the waited child's
// parent: a dorix that waits for another dorix, and one in a pipeline whose
// group a cat leads. Ctrl+Z stops the whole job and fg continues it, and
// Ctrl+C ends the innermost program with each dorix reporting 130.
TEST(Terminal, NestedAndPipedDorixFollowTheTerminal) {
    if (stops_belong_to_a_wrapper())
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    const std::string reader = "echo READY-$((6*7)) $$; read line; echo got-$line; exit 5";
    const std::string sleeper = "echo READY-$((6*7)) $$; exec sleep 30";
    struct {
        const char *what;
        std::vector<std::string> outer; // the outer dorix, before the program
        std::string tail;               // after the command line
        const char *code;               // what the shell reports after fg; null: not dorix's
    } cases[] = {
        {"a dorix waiting for a dorix", {"/wait", "/unix", DORIX_EXE, "/wait"}, "", "code=5"},
        {"a dorix waiting for a dorix, both /b",
         {"/wait", "/b", "/unix", DORIX_EXE, "/wait", "/b"},
         "",
         "code=5"},
        // After fg, bash keeps the status of the pipeline's last element.
        {"a dorix at the head of a pipeline", {"/wait"}, " | cat", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool interrupt : {false, true}) {
            SCOPED_TRACE(interrupt ? "Ctrl+C" : "Ctrl+Z, fg");
            terminal_shell t(english());
            ASSERT_TRUE(t.expect("$ "));
            std::vector<std::string> args = c.outer;
            args.insert(args.end(), {"/unix", "/bin/sh", "-c", interrupt ? sleeper : reader});
            t.type(dorix_line(args) + c.tail + "\n");
            pid_t program = ready_pid(t);
            ASSERT_GT(program, 0) << t.output();
            if (interrupt) {
                ASSERT_TRUE(
                    within(5, [&] { return waiting_dorixes_ignore_ctrl_c(program, t.pid()); }));
                t.type("\x03");
            } else {
                t.type("\x1a");
                ASSERT_TRUE(t.expect("Stopped")) << t.output();
                ASSERT_TRUE(job_stopped_within(t.pid(), 10)) << t.output();
                t.type("fg\n");
                ASSERT_TRUE(within(5, [&] { return runs_in_the_foreground(program); }));
                t.type("hello\n");
                EXPECT_TRUE(t.expect("got-hello")) << t.output();
            }
            // Typed once the job is done (a list would not go on after a
            // stop or an interrupt); PIPESTATUS holds dorix's code also at
            // the head of a pipeline.
            ASSERT_TRUE(t.expect("$ ")) << t.output();
            if (!interrupt && !c.code)
                continue;
            t.type("echo \"code=${PIPESTATUS[0]}\"\n");
            EXPECT_TRUE(t.expect(interrupt ? "code=130" : c.code)) << t.output();
        }
    }
}
