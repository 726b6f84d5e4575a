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

bool stopped_within(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        if (state_of(pid) == 'T')
            return true;
        usleep(10000);
    }
    return false;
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
    for (int i = 0; i < seconds * 100; i++) {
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
        if (members > 0 && stopped == members)
            return true;
        usleep(10000);
    }
    return false;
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
        t.type(waited_line(console, {"/bin/sh", "-c", "echo READY-$((6*7)); exec sleep 30"}) +
               "\n");
        ASSERT_TRUE(t.expect("READY-42")) << t.output();
        usleep(100000);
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
        {"Ctrl+C", "\x03", "echo READY-$((6*7))-$0; exec sleep 30", "code=130", true},
        {"an exit with 130", "", "echo READY-$((6*7))-$0; exit 130", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        terminal_shell t(english());
        ASSERT_TRUE(t.expect("$ "));
        // No core file of the program's own for the quit key.
        t.type("ulimit -c 0; for round in 1 2 3; do " +
               waited_line({"/b"}, {"/bin/sh", "-c", c.program}) +
               " \"$round\"; echo \"after-$((40+2))-$round\"; done\n");
        ASSERT_TRUE(t.expect("READY-42-1")) << t.output();
        if (c.stops) {
            usleep(100000);
            t.type(c.key);
        }
        if (!c.stops) {
            // Every round ran to its end.
            EXPECT_TRUE(t.expect("after-42-1")) << t.output();
            EXPECT_TRUE(t.expect("READY-42-2")) << t.output();
            EXPECT_TRUE(t.expect("after-42-3")) << t.output();
            continue;
        }
        ASSERT_TRUE(t.expect("$ ")) << t.output();
        t.type("echo \"code=$?\"\n");
        EXPECT_TRUE(t.expect(c.code)) << t.output();
        EXPECT_EQ(t.output().find("after-42-1"), std::string::npos) << t.output();
        EXPECT_EQ(t.output().find("READY-42-2"), std::string::npos) << t.output();
    }
}

// The quit key: dorix dies of SIGQUIT as its program did, which bash reports
// as "Quit", without a core file of dorix's own; $? is 131.
TEST(Terminal, TheQuitKeyEndsDorixByTheSameSignal) {
    terminal_shell t(english());
    ASSERT_TRUE(t.expect("$ "));
    t.type(
        "ulimit -c unlimited; " +
        waited_line({"/b"}, {"/bin/sh", "-c", "ulimit -c 0; echo READY-$((6*7)); exec sleep 30"}) +
        "\n");
    ASSERT_TRUE(t.expect("READY-42")) << t.output();
    usleep(100000);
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
        usleep(200000);
        EXPECT_NE(state_of(child), 'T');
        EXPECT_NE(state_of(dorix), 'T');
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
                       "trap '' TSTP; echo READY-$((6*7)); read line; echo got-$line; exit 6"}) +
           "; echo \"code=$?\"\n");
    ASSERT_TRUE(t.expect("READY-42")) << t.output();
    usleep(200000);
    t.type("\x1a");
    usleep(300000);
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
    ASSERT_TRUE(t.expect("sleep 30"));
    usleep(300000);
    t.type("\x1a");
    EXPECT_TRUE(t.expect("Stopped")) << t.output();
    // The killed job is collected before the exit, which a stopped job
    // would refuse.
    t.type("kill -KILL %1\n");
    for (int i = 0; i < 50 && !t.expect("Killed", 0); i++) {
        t.type("jobs\n");
        usleep(100000);
    }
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
    usleep(500000);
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
    const std::string sleeper = "echo READY-$((6*7)); exec sleep 30";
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
            ASSERT_TRUE(t.expect("READY-42")) << t.output();
            ASSERT_TRUE(t.expect("\n")) << t.output();
            usleep(200000);
            if (interrupt) {
                t.type("\x03");
            } else {
                t.type("\x1a");
                ASSERT_TRUE(t.expect("Stopped")) << t.output();
                ASSERT_TRUE(job_stopped_within(t.pid(), 10)) << t.output();
                t.type("fg\n");
                usleep(200000);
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
