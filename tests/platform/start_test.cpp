// The start-up of a program over the layer: argv and the environment reach
// wmain as UTF-16, byte for byte (bytes outside UTF-8 as U+DC00 + byte), and
// without wildcard expansion; wmain's result is the exit code.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntdll/ntdll.h"

namespace {

// The -1 stays if waitpid fails; WIFEXITED is false for it, so such a run can't pass as a normal
// exit.
struct probe_run {
    int status = -1;
    std::string out;
};

// Runs the probe with exactly these arguments after argv[0] and exactly this
// environment, in a directory that holds files its wildcards would match.
probe_run run_probe(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    char dir[] = "/tmp/start_test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    for (const char *name : {"a.txt", "b.txt", "c.dat"})
        close(open((std::string(dir) + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    // Both vectors hold borrowed pointers: args and env own the characters and must stay unchanged
    // until execve. The casts only meet execve's signature. Each list needs the closing null
    // pointer.
    std::vector<char *> argv = {(char *)START_PROBE}, envp;
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back((char *)e.c_str());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // The tests expect 100 + argc from the probe, so 126 and 127 stand for a failed chdir or
        // execve as long as argc stays below 26.
        if (chdir(dir) != 0)
            _exit(126);
        // The path is resolved after the chdir, so a relative START_PROBE would be looked up in
        // the temporary directory.
        execve(START_PROBE, argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    probe_run r;
    char buffer[4096];
    ssize_t n;
    // Drained before waitpid: a child that fills the pipe blocks until someone reads, and waiting
    // first would then hang both.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        r.out.append(buffer, (size_t)n);
    close(fds[0]);
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    // rmdir removes only an empty directory, so the files go first.
    for (const char *name : {"a.txt", "b.txt", "c.dat"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
    return r;
}

// The probe's line for a string of these units.
std::string line(const char *tag, std::u16string_view units) {
    std::string s = tag;
    // A blank, four hex digits and the NUL take 6 bytes.
    char piece[8];
    for (char16_t u : units) {
        snprintf(piece, sizeof piece, " %04X", (unsigned)u);
        s += piece;
    }
    return s + "\n";
}

struct arg_case {
    const char *name;
    std::string bytes;
    std::u16string text;
};

// The literals with a final "b" are split because b is a hex digit and would join the escape
// before it. An encoded surrogate is decoded, not escaped byte by byte: ED A0 80 gives the one
// unit D800.
const arg_case arg_cases[] = {
    {"plain", "abc", u"abc"},
    {"empty", "", u""},
    {"spaces stay in one argument", " a  b ", u" a  b "},
    {"quotes are not parsed again", "\"a b\"", u"\"a b\""},
    {"backslashes", "C:\\dir\\\"x\\\\", u"C:\\dir\\\"x\\\\"},
    {"star wildcard not expanded", "*.txt", u"*.txt"},
    {"question wildcard not expanded", "?.txt", u"?.txt"},
    {"UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"é€\U0001F600"},
    {"bytes outside UTF-8",
     "a\xFF\xFE"
     "b",
     u"a\xDCFF\xDCFE"
     "b"},
    {"overlong form", "\xC0\xAF", u"\xDCC0\xDCAF"},
    {"truncated sequence", "\xE2\x82", u"\xDCE2\xDC82"},
    {"encoded surrogate", "\xED\xA0\x80", u"\xD800"},
};

TEST(start, EachArgument) {
    for (const arg_case &c : arg_cases) {
        SCOPED_TRACE(c.name);
        probe_run r = run_probe({c.bytes}, {});
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 102);
        EXPECT_EQ(r.out, "argc 2\n" + line("arg", vopa::utf16_from_unix(START_PROBE)) +
                             line("arg", c.text));
    }
}

TEST(start, AllArgumentsInOrder) {
    std::vector<std::string> args;
    std::string expected;
    for (const arg_case &c : arg_cases) {
        args.push_back(c.bytes);
        expected += line("arg", c.text);
    }
    probe_run r = run_probe(args, {});
    ASSERT_TRUE(WIFEXITED(r.status));
    // The twelve cases and argv[0] make argc 13, so the exit code is 113. An exit status keeps
    // only 8 bits, which limits this sum to 255.
    EXPECT_EQ(WEXITSTATUS(r.status), 100 + (int)args.size() + 1);
    EXPECT_EQ(r.out, "argc " + std::to_string(args.size() + 1) + "\n" +
                         line("arg", vopa::utf16_from_unix(START_PROBE)) + expected);
}

// The whole output is compared, so an additional, missing or reordered variable fails too.
TEST(start, TheEnvironment) {
    const arg_case env_cases[] = {
        {"plain", "PROBE_A=1", u"PROBE_A=1"},
        {"spaces", "PROBE_SPACE=a b", u"PROBE_SPACE=a b"},
        {"empty value", "PROBE_EMPTY=", u"PROBE_EMPTY="},
        {"UTF-8", "PROBE_UTF8=\xC3\xA9", u"PROBE_UTF8=é"},
        {"bytes outside UTF-8", "PROBE_BAD=\x80\xFF", u"PROBE_BAD=\xDC80\xDCFF"},
        {"a name outside UTF-8", "PROBE_\xE9=x", u"PROBE_\xDCE9=x"},
        {"no equals sign", "PROBE_NOEQ", u"PROBE_NOEQ"},
        {"wildcards", "PROBE_GLOB=*.txt", u"PROBE_GLOB=*.txt"},
    };
    std::vector<std::string> env;
    std::string expected;
    for (const arg_case &c : env_cases) {
        env.push_back(c.bytes);
        expected += line("env", c.text);
    }
    probe_run r = run_probe({}, env);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 101);
    EXPECT_EQ(r.out, "argc 1\n" + line("arg", vopa::utf16_from_unix(START_PROBE)) + expected);
}

} // namespace
