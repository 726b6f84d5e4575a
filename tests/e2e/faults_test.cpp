// End-to-end: dorix under faults and hostile surroundings. Signals during a
// wait, standard outputs that cannot be written, oversized arguments,
// variables, names and paths, and names that are not UTF-8: every run ends
// cleanly, and what reaches the child is what was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"
#include "e2e/support/spawn.h"

using e2e::ended_cleanly;
using e2e::english;
using e2e::message_103;
using e2e::message_104;
using e2e::options;
using e2e::outcome;
using e2e::read_record;
using e2e::recorded;
using e2e::started_dorix;
using e2e::stdout_kind;
using e2e::temp_dir;

namespace {

const std::string file_not_found = "The system cannot find the file specified.\n\n";

std::string record_folder() {
    std::string program = RECORD_ARGV;
    return program.substr(0, program.rfind('/'));
}

std::string record_name() {
    std::string program = RECORD_ARGV;
    return program.substr(program.rfind('/') + 1);
}

// Message 103 with some system text: its line, then the line feed that
// dorix adds.
::testing::AssertionResult is_message_103(const outcome &o) {
    if (o.out.rfind(message_103, 0) != 0)
        return ::testing::AssertionFailure() << "not message 103: " << o.out;
    if (o.out.size() < message_103.size() + 3 || o.out.back() != '\n')
        return ::testing::AssertionFailure() << "no system text: " << o.out;
    return ::testing::AssertionSuccess();
}

// The first n bytes of a text, enough to tell a case in a failure.
std::string head(const std::string &s, size_t n = 200) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

} // namespace

// ---------------------------------------------------------------- a dorix killed during a wait

// The job ends the waited child whichever way dorix goes, and only that
// child: what the child started breaks away and lives on.
TEST(KilledDorix, EndsTheWaitedChildWithinASecondButNotItsChildren) {
    struct {
        int sig;
        bool own_console;
    } cases[] = {
        {SIGKILL, false}, {SIGKILL, true}, {SIGTERM, false},
        {SIGTERM, true},  {SIGHUP, false}, {SIGHUP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.own_console ? ", own console" : ", /b"));
        temp_dir dir;
        std::string pid_file = dir.path + "/pid";
        std::string script = dir.file("child.sh",
                                      "#!/bin/sh\n"
                                      "sleep 60 &\n"
                                      "echo $! > \"$1.grandchild\"\n"
                                      "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                                      "exec sleep 60\n",
                                      true);
        std::vector<std::string> args = {"/wait"};
        if (!c.own_console)
            args.push_back("/b");
        args.insert(args.end(), {"/unix", script, pid_file});
        started_dorix d(args, english());

        std::optional<std::string> child = e2e::wait_for_file(pid_file, 10);
        ASSERT_TRUE(child) << "the child did not start";
        int child_pid = std::stoi(*child);
        int grandchild_pid = std::stoi(e2e::read_file(pid_file + ".grandchild"));
        // Ctrl+C is ignored just before the job is made; the few calls that
        // set up the job and the wait follow at once.
        ASSERT_TRUE(d.wait_until_ignoring(SIGINT)) << "dorix never came to its wait";
        usleep(200000);

        kill(d.pid(), c.sig);
        std::optional<outcome> end = d.wait(5);
        ASSERT_TRUE(end) << "dorix outlived the signal";
        EXPECT_EQ(end->signal, c.sig);
        EXPECT_TRUE(e2e::wait_until_gone(child_pid, 1)) << "the waited child outlived dorix";
        EXPECT_TRUE(e2e::process_alive(grandchild_pid)) << "the child's own child was ended too";
        kill(child_pid, SIGKILL);
        kill(grandchild_pid, SIGKILL);
    }
}

// ---------------------------------------------------------------- Ctrl+C during a wait

// Ctrl+C reaches dorix alone, or the whole process group as a terminal
// sends it. dorix ignores it and waits on; the waited child, which shares
// dorix's terminal and group with or without /b, takes it itself, and dorix
// passes its end by SIGINT on: it dies of SIGINT itself, after the wait.
TEST(InterruptedWait, CtrlCIsIgnoredAndTheChildsCodeComesBack) {
    struct {
        const char *what;
        bool to_group;
        bool own_console;
        int code; // -1: ended by SIGINT
    } cases[] = {
        {"SIGINT to dorix alone", false, false, 7},
        {"Ctrl+C, the child on a console of its own", true, true, -1},
        {"Ctrl+C, the child on dorix's console", true, false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        options o = english();
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        o.env["RECORD_ARGV_SLEEP"] = "2";
        o.env["RECORD_ARGV_EXIT"] = "7";
        std::vector<std::string> args = {"/wait"};
        if (!c.own_console)
            args.push_back("/b");
        args.insert(args.end(), {"/unix", RECORD_ARGV});
        started_dorix d(args, o);
        ASSERT_TRUE(d.wait_until_ignoring(SIGINT)) << "dorix never came to its wait";
        for (int i = 0; i < 3; i++) {
            if (c.to_group)
                killpg(d.pid(), SIGINT);
            else
                kill(d.pid(), SIGINT);
            usleep(50000);
        }
        std::optional<outcome> end = d.wait(15);
        ASSERT_TRUE(end) << "the wait did not end";
        EXPECT_EQ(end->exit_code, c.code) << end->out << end->err;
        EXPECT_EQ(end->signal, c.code < 0 ? SIGINT : 0);
        EXPECT_EQ(end->out + end->err, "");
        if (c.code == 7) {
            EXPECT_EQ(read_record(dir.path + "/argv").argv.size(), 1u);
        }
    }
}

// ---------------------------------------------------------------- a child ended by a signal

TEST(SignalledChild, ExitCodeIs128PlusTheSignal) {
    for (int sig : {SIGHUP, SIGKILL, SIGSEGV, SIGABRT, SIGPIPE, SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        // No core file from the faulting signals.
        std::string command = "ulimit -c 0; kill -" + std::to_string(sig) + " $$";
        outcome r = e2e::dorix_with_stdout({"/wait", "/b", "/unix", "/bin/sh", "-c", command},
                                           english(), stdout_kind::file);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 128 + sig) << r.out << r.err;
    }
}

// ---------------------------------------------------------------- a standard output that fails

// Each message, written where it cannot go, still ends the run with exit
// code 1 and no signal: a broken pipe raises no SIGPIPE that kills dorix.
// The file row shows that each command does print its message.
TEST(FailingOutput, EveryMessageStillEndsWithExitCodeOne) {
    const std::string usage = e2e::read_file(DORIX_SOURCE_DIR "/tests/fixtures/usage_en.txt");
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string text;
    } messages[] = {
        {"usage", {"/?"}, usage},
        {"103", {"/wait", "no-such-file.txt"}, message_103 + file_not_found},
        {"104", {"/unix", "/no/such/file"}, message_104},
    };
    struct {
        const char *what;
        stdout_kind kind;
    } outputs[] = {
        {"a file", stdout_kind::file},
        {"closed", stdout_kind::closed},
        {"a pipe whose reader is gone", stdout_kind::broken_pipe},
        {"/dev/full", stdout_kind::full_disk},
    };
    temp_dir dir;
    options o = english();
    o.cwd = dir.path;
    for (const auto &m : messages) {
        for (const auto &out : outputs) {
            SCOPED_TRACE(std::string("message ") + m.what + " to " + out.what);
            outcome r = e2e::dorix_with_stdout(m.args, o, out.kind);
            EXPECT_TRUE(ended_cleanly(r));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "");
            if (out.kind == stdout_kind::file) {
                EXPECT_EQ(r.out, m.text);
            }
        }
    }
}

// ---------------------------------------------------------------- oversized arguments

// What the kernel lets dorix receive either reaches the child byte for byte
// or ends in message 103 with the system text. One argument can hold at
// most 131,071 bytes on Linux (MAX_ARG_STRLEN, 32 pages, with its NUL): a
// single argument of 200,000 bytes cannot reach dorix at all. So the
// 200,000 bytes come as the longest argument the kernel passes, all quotes,
// whose command line is more than 262,000 characters once escaped, and as
// two arguments of 100,000 bytes.
TEST(LargeArguments, ReachTheChildByteForByteOrEndInMessage103) {
    std::vector<std::string> many;
    const char *shapes[] = {"", "two words", "quote\"d", "back\\\\\"slash", "\xff\xfe", "tail\\"};
    for (int i = 0; i < 20000; i++)
        many.push_back(shapes[i % 6] + std::to_string(i));
    std::string mixed;
    while (mixed.size() < 100000)
        mixed += "a b\\\\\"c\t\xe9\"";
    mixed.resize(100000);
    struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"20,000 arguments", many},
        {"131,071 quotes", {std::string(131071, '"')}},
        {"131,071 bytes of backslashes before a quote", {std::string(131070, '\\') + "\""}},
        {"two arguments of 100,000 bytes", {mixed, std::string(100000, 'x')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        options o = english();
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        std::vector<std::string> args = {"/wait", "/b", "/unix", RECORD_ARGV};
        args.insert(args.end(), c.args.begin(), c.args.end());
        started_dorix d(args, o);
        ASSERT_EQ(d.exec_errno(), 0)
            << "the kernel refused to start dorix: " << strerror(d.exec_errno());
        std::optional<outcome> r = d.wait(60);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_cleanly(*r));
        if (r->exit_code == 0) {
            recorded rec = read_record(dir.path + "/argv");
            ASSERT_EQ(rec.argv.size(), c.args.size() + 1);
            for (size_t i = 0; i < c.args.size(); i++)
                ASSERT_EQ(rec.argv[i + 1], c.args[i]) << "argument " << i;
        } else {
            EXPECT_EQ(r->exit_code, 1);
            EXPECT_TRUE(is_message_103(*r));
        }
    }
}

// ---------------------------------------------------------------- oversized names, paths,
// variables

namespace {

// A directory tree deeper than PATH_MAX, made and removed one component at
// a time, since no single path to its bottom can be opened.
struct deep_tree {
    deep_tree(const std::string &base, size_t length, const std::string &program) {
        const std::string component(200, 'd');
        path = base;
        int fd = open(base.c_str(), O_DIRECTORY | O_RDONLY);
        while (path.size() + 5 < length) {
            mkdirat(fd, component.c_str(), 0755);
            int next = openat(fd, component.c_str(), O_DIRECTORY | O_RDONLY);
            fds.push_back(fd);
            fd = next;
            path += "/" + component;
        }
        fds.push_back(fd);
        std::string bytes = e2e::read_file(program);
        int out = openat(fd, "prog", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (write(out, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
            path.clear();
        close(out);
        path += "/prog";
    }
    ~deep_tree() {
        const std::string component(200, 'd');
        unlinkat(fds.back(), "prog", 0);
        for (size_t i = fds.size() - 1; i > 0; i--) {
            close(fds[i]);
            unlinkat(fds[i - 1], component.c_str(), AT_REMOVEDIR);
        }
        close(fds[0]);
    }
    std::string path;
    std::vector<int> fds;
};

// A PATH of about length characters made of directories that do not
// exist, then the record program's folder.
std::string long_path(size_t length) {
    std::string path;
    for (int i = 0; path.size() < length; i++)
        path += "/nonexistent/p" + std::to_string(10000 + i) + ":";
    return path + record_folder();
}

std::string long_pathext(size_t length, const std::string &last) {
    std::string pathext;
    for (int i = 0; pathext.size() < length; i++)
        pathext += ".x" + std::to_string(10000 + i) + ";";
    return pathext + last;
}

} // namespace

// Each oversized input ends as the program defines it, never in a signal or
// a sanitizer report. A PATH longer than the search's 8190 characters leaves
// only the current directory; a PATHEXT longer than its 8191 leaves the
// search the default extensions, while the shell's retry walks all of it.
TEST(LongInputs, EndCleanlyWithTheExpectedOutcome) {
    temp_dir dir;
    dir.file("tool.sh", "#!/bin/sh\nexit 7\n", true);
    dir.file("report.txt", "a report\n");
    deep_tree deep(dir.path, 5000, RECORD_ARGV);
    ASSERT_GE(deep.path.size(), 5000u);

    enum expect { ran, exact, some_103, ran_or_104 };
    struct {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        expect expected;
        int code;         // ran: the child's exit code
        std::string text; // exact: the whole output
    } cases[] = {
        {"PATH of 9,000 characters: the current directory alone",
         {"/wait", "/b", record_name()},
         {{"PATH", long_path(9000)}},
         exact,
         1,
         message_103 + file_not_found},
        {"PATH of 6,000 characters: searched to its end",
         {"/wait", "/b", record_name()},
         {{"PATH", long_path(6000)}},
         ran,
         0,
         ""},
        {"PATHEXT of 9,000 characters: the shell tries its last extension",
         {"/wait", "/b", "tool"},
         {{"PATHEXT", long_pathext(9000, ".sh")}},
         ran,
         7,
         ""},
        {"PATHEXT of 9,000 characters, nothing to find",
         {"/wait", "/b", "nothing"},
         {{"PATHEXT", long_pathext(9000, ".y")}},
         exact,
         1,
         message_103 + file_not_found},
        {"a PATH element of 300 characters",
         {"/wait", "/b", record_name()},
         {{"PATH", "/" + std::string(300, 'e') + ":" + record_folder()}},
         ran,
         0,
         ""},
        {"a bare name of 300 characters",
         {"/wait", "/b", std::string(300, 'n')},
         {},
         some_103,
         1,
         ""},
        {"a name with a path of 300 characters",
         {"/wait", "/b", "sub\\" + std::string(300, 'n')},
         {},
         some_103,
         1,
         ""},
        {"a Unix path of 5,000 characters to a program",
         {"/wait", "/b", "/unix", deep.path},
         {},
         ran_or_104,
         0,
         ""},
        {"a Unix path of 5,000 characters that names nothing",
         {"/wait", "/b", "/unix", deep.path + "-none"},
         {},
         exact,
         1,
         message_104},
        {"a title of 100,000 characters",
         {"/wait", "/b", "\"" + std::string(100000, 't') + "\"", "/unix", RECORD_ARGV},
         {},
         ran,
         0,
         ""},
        {"a directory of 100,000 characters for a program",
         {"/wait", "/b", "/d", std::string(100000, 'd'), "/unix", RECORD_ARGV},
         {},
         some_103,
         1,
         ""},
        {"a directory of 100,000 characters for a document",
         {"/wait", "/d", "Z:\\" + std::string(100000, 'd'), "report.txt"},
         {},
         some_103,
         1,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = english();
        o.cwd = dir.path;
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        unlink((dir.path + "/argv").c_str());
        outcome r = e2e::dorix_with_stdout(c.args, o, stdout_kind::file);
        EXPECT_TRUE(ended_cleanly(r));
        switch (c.expected) {
        case ran:
            EXPECT_EQ(r.exit_code, c.code) << head(r.out) << head(r.err);
            break;
        case exact:
            EXPECT_EQ(r.exit_code, c.code);
            EXPECT_EQ(r.out, c.text);
            break;
        case some_103:
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(is_message_103(r));
            break;
        case ran_or_104:
            // Linux opens no path of more than 4,096 bytes; a platform that
            // walked it component by component would run the program.
            if (r.exit_code == 0) {
                EXPECT_EQ(read_record(dir.path + "/argv").argv.at(0), deep.path);
            } else {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(r.out, message_104);
            }
            break;
        }
        if (c.expected == ran && !c.code) {
            EXPECT_EQ(read_record(dir.path + "/argv").argv.size(), 1u);
        }
    }
}

// ---------------------------------------------------------------- names that are not UTF-8

// A program in a folder whose name is not UTF-8, named by its Unix path and
// found along PATH: its path, its folder and its arguments come through
// byte for byte.
TEST(NotUtf8, AProgramInAFolderWhoseNameIsNotUtf8) {
    temp_dir dir;
    std::string folder = dir.path + "/bin-\xff\xfe\x80";
    std::string name = "rec-\xe9";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::filesystem::copy_file(RECORD_ARGV, folder + "/" + name);
    chmod((folder + "/" + name).c_str(), 0755);
    std::vector<std::string> args = {"caf\xe9", "\xff\xfe", "\xed\xa0\x80", "plain"};

    struct {
        const char *what;
        std::vector<std::string> target;
        std::string path;
        std::string cwd;
    } cases[] = {
        {"by its Unix path", {"/unix", folder + "/" + name}, "", folder},
        {"along PATH", {name}, folder + ":/usr/bin:/bin", dir.path},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = english();
        o.cwd = dir.path;
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        if (!c.path.empty())
            o.env["PATH"] = c.path;
        unlink((dir.path + "/argv").c_str());
        std::vector<std::string> argv = {"/wait", "/b"};
        argv.insert(argv.end(), c.target.begin(), c.target.end());
        argv.insert(argv.end(), args.begin(), args.end());
        outcome r = e2e::dorix_with_stdout(argv, o, stdout_kind::file);
        EXPECT_TRUE(ended_cleanly(r));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        recorded rec = read_record(dir.path + "/argv");
        ASSERT_EQ(rec.argv.size(), args.size() + 1);
        EXPECT_EQ(rec.argv[0], folder + "/" + name);
        for (size_t i = 0; i < args.size(); i++)
            EXPECT_EQ(rec.argv[i + 1], args[i]) << i;
        EXPECT_EQ(rec.cwd(), c.cwd);
    }
}

// ---------------------------------------------------------------- faults on the direct path

namespace {

// Whether strace may trace a process here (ptrace can be forbidden in a
// container), and dorix is not run under a wrapper that strace would trace
// instead.
bool can_inject() {
    if (getenv("DORIX_WRAPPER"))
        return false;
    outcome r = e2e::run("/usr/bin/strace", {"strace", "-o", "/dev/null", "/bin/true"});
    return r.exit_code == 0;
}

// dorix with one fault injected into one system call of its own (not of
// its children): fault is strace's "call:error=E[:when=N]".
outcome dorix_with_fault(const std::string &fault, const std::vector<std::string> &args,
                         const options &o) {
    std::string call = fault.substr(0, fault.find(':'));
    std::vector<std::string> argv = {"strace",        "-o", "/dev/null",      "-e",
                                     "trace=" + call, "-e", "inject=" + fault};
    for (const std::string &word : e2e::dorix_command(args))
        argv.push_back(word);
    return e2e::run("/usr/bin/strace", argv, o);
}

} // namespace

// What the wait needs is made before the start, or the wait falls back to
// the pid: a program that has started runs to its own end, and its code is
// dorix's, whichever of these calls fails.
TEST(DirectPathFault, AStartedProgramIsNeverEndedForBookkeeping) {
    if (!can_inject())
        GTEST_SKIP() << "strace cannot trace here";
    const char *faults[] = {
        "pidfd_open:error=EMFILE", // the process's own pidfd
        "dup3:error=EMFILE",       // the job's copy of it
        "waitid:error=EINTR:when=1",
        "waitid:error=EINTR:when=1..3",
    };
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        temp_dir dir;
        options o = english();
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        o.env["RECORD_ARGV_EXIT"] = "7";
        outcome r = dorix_with_fault(fault, {"/wait", "/b", "/unix", RECORD_ARGV, "x"}, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 7) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_record(dir.path + "/argv").argv.size(), 2u);
    }
}

// A program that the listing of a PATH directory holds but whose status
// cannot be read is reported with that cause, never as a missing file.
TEST(DirectPathFault, AFoundProgramWhoseStatusFailsIsReportedAsItsCause) {
    if (!can_inject())
        GTEST_SKIP() << "strace cannot trace here";
    struct {
        const char *error;
        std::string text;
    } cases[] = {
        {"EIO", "A device attached to the system is not functioning.\n\n"},
        {"ENOMEM", "Not enough memory resources are available to process this command.\n\n"},
        {"EACCES", "Access is denied.\n\n"},
    };
    temp_dir dir;
    ASSERT_EQ(mkdir((dir.path + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path + "/cwd").c_str(), 0755), 0);
    std::filesystem::copy_file(RECORD_ARGV, dir.path + "/bin/prog");
    chmod((dir.path + "/bin/prog").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        options o = english();
        o.cwd = dir.path + "/cwd";
        o.env["PATH"] = dir.path + "/bin";
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        outcome r =
            dorix_with_fault(std::string("statx:error=") + c.error, {"/wait", "/b", "prog"}, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, message_103 + c.text);
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/argv")) << "the program ran";
    }
}

// A wait that fails for good ends dorix with message 103 and the cause,
// and the job ends the child: never an exit code that the child did not
// give.
TEST(DirectPathFault, AWaitThatFailsEndsTheChildWithAMessage) {
    if (!can_inject())
        GTEST_SKIP() << "strace cannot trace here";
    temp_dir dir;
    std::string pid_file = dir.path + "/pid";
    std::string script = dir.file("child.sh",
                                  "#!/bin/sh\n"
                                  "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                                  "exec sleep 60\n",
                                  true);
    // The failing wait is held back for half a second, so that the child
    // has written its pid by then.
    outcome r = dorix_with_fault("waitid:error=EINVAL:delay_enter=500000",
                                 {"/wait", "/b", "/unix", script, pid_file}, english());
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, message_103 + "The parameter is incorrect.\n\n");
    std::optional<std::string> child = e2e::wait_for_file(pid_file, 1);
    ASSERT_TRUE(child) << "the child did not start";
    EXPECT_TRUE(e2e::wait_until_gone(std::stoi(*child), 2)) << "the child outlived dorix";
}
