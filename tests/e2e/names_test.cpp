// End-to-end: names and the environment reach the child unchanged. A Unix
// name may hold characters that no Windows name can; a program so named
// runs with its arguments intact however it is named. The child's
// environment is dorix's own, byte for byte. Nothing that a target names
// makes dorix wait for a peer. And the search and the translation of Unix
// paths keep to the file the user named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"

using e2e::ended_cleanly;
using e2e::english;
using e2e::message_103;
using e2e::message_104;
using e2e::options;
using e2e::outcome;
using e2e::read_record;
using e2e::recorded;
using e2e::temp_dir;

namespace {

// The UTF-8 of U+F000 + c, the private-use character that stands for c in
// a Windows name.
std::string stand_in(char c) {
    unsigned code = 0xF000 + (unsigned char)c;
    return {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)),
            char(0x80 | (code & 0x3F))};
}

// The Windows name of a Unix name on Z:, spelled as the platform spells it.
std::string windows_name(const std::string &unix_path) {
    static const std::string unix_only = std::string("\"*:<>?\\|");
    std::string out = "Z:";
    for (char c : unix_path) {
        if (c == '/')
            out += '\\';
        else if ((c > 0 && c < 0x20) || unix_only.find(c) != std::string::npos)
            out += stand_in(c);
        else
            out += c;
    }
    return out;
}

// What a byte looks like in a failure message.
std::string shown(char c) {
    char text[8];
    snprintf(text, sizeof text, "0x%02X", (unsigned char)c);
    return text;
}

} // namespace

// ---------------------------------------------------------------- names

// For each character no Windows name holds, a copy of the recording program
// named with it, in a folder named with it: run by its Unix path, by its
// Windows path, and through the search (by the Windows spelling of its
// name, and by its Unix spelling where that is a bare name), it gets its
// own path as argv[0] and its arguments intact.
TEST(Names, CharactersNoWindowsNameHoldsReachTheChildIntact) {
    std::string unix_only = "\"*:<>?\\|";
    for (char c = 1; c < 0x20; c++)
        unix_only += c;
    const std::vector<std::string> args = {"p1", "p 2", "q\"x", "back\\slash\\", "*", "a:b"};
    temp_dir dir;
    for (char c : unix_only) {
        SCOPED_TRACE(shown(c));
        const std::string folder = dir.path + "/f" + c + "d";
        const std::string name = std::string("r") + c + "p";
        const std::string program = folder + "/" + name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::filesystem::copy_file(RECORD_ARGV, program);
        chmod(program.c_str(), 0755);
        const std::string mapped_name = "r" + stand_in(c) + "p";

        struct route {
            const char *what;
            std::vector<std::string> target;
            bool along_path;
        };
        std::vector<route> routes = {
            {"by its Unix path", {"/unix", program}, false},
            {"by its Windows path", {windows_name(program)}, false},
        };
        // No Unix PATH holds a folder whose name has ':'; a '\' makes a name
        // one with a path.
        if (c != ':')
            routes.push_back(
                {"through the search, spelled as Windows spells it", {mapped_name}, true});
        if (c != '\\' && c != ':')
            routes.push_back({"through the search, spelled as Unix spells it", {name}, true});
        for (const route &r : routes) {
            SCOPED_TRACE(r.what);
            options o = english();
            o.cwd = dir.path;
            o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
            o.env["PATH"] = r.along_path ? folder + ":/usr/bin:/bin" : "/usr/bin:/bin";
            unlink((dir.path + "/argv").c_str());
            std::vector<std::string> argv = {"/wait", "/b"};
            argv.insert(argv.end(), r.target.begin(), r.target.end());
            argv.insert(argv.end(), args.begin(), args.end());
            outcome result = e2e::dorix(argv, o);
            EXPECT_TRUE(ended_cleanly(result));
            ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
            recorded rec = read_record(dir.path + "/argv");
            ASSERT_EQ(rec.argv.size(), args.size() + 1);
            EXPECT_EQ(rec.argv[0], program);
            for (size_t i = 0; i < args.size(); i++)
                EXPECT_EQ(rec.argv[i + 1], args[i]) << i;
            // A Unix path runs the program in its folder; the others where
            // dorix was.
            EXPECT_EQ(rec.cwd(), r.target[0] == "/unix" ? folder : dir.path);
        }
    }
}

// ---------------------------------------------------------------- the environment

// The child's environment is exactly the one dorix was started with: PATH
// as it was, values that are not UTF-8 or hold quotes and backslashes, an
// entry without '=', and a name given twice.
TEST(Environment, TheChildGetsDorixsOwnByteForByte) {
    temp_dir dir;
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:" + dir.path + "/q\"x::/bin/:" + dir.path + "/b\\s/:relative",
        "LC_ALL=C",
        "RAW=\xff\xfe caf\xe9",
        "QUOTED=a\"b\"c",
        "BACKSLASHES=c:\\d\\\\e\\",
        "COLONS=::a::",
        "NO_EQUALS_SIGN",
        "TWICE=first",
        "TWICE=second",
        "EMPTY=",
        "=C:=C:\\cwd",
        "path=lower-case name",
        "PATHEXT=.COM;.EXE;",
    };
    std::string out = dir.path + "/env";
    std::vector<std::string> args =
        e2e::dorix_command({"/wait", "/b", "/unix", "/usr/bin/env", "-0"});
    std::vector<char *> argv = e2e::exec_argv(args);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
        alarm(20);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << e2e::read_file(out);
    std::string expected;
    for (const std::string &entry : environment)
        expected += entry + '\0';
    EXPECT_EQ(e2e::read_file(out), expected);
}

// ---------------------------------------------------------------- no open waits

// A FIFO with no writer, a socket and a device named as the target: dorix
// ends promptly with the outcome of its stage. A socket does not open at
// all: message 104. The others are no image, and the private associations
// open none of them: message 103.
TEST(NoOpenWaits, FifosSocketsAndDevicesEndPromptly) {
    temp_dir dir;
    const std::string fifo = dir.path + "/f", socket_path = dir.path + "/s";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0);
    for (const char *sub : {"/data", "/config", "/config-dirs", "/home"})
        mkdir((dir.path + sub).c_str(), 0755);

    struct target_case {
        const char *what;
        std::vector<std::string> args;
        const std::string &message = message_103;
    };
    const target_case cases[] = {
        {"/unix FIFO", {"/unix", fifo}},
        {"/wait /unix FIFO", {"/wait", "/unix", fifo}},
        {"/wait /b /unix FIFO", {"/wait", "/b", "/unix", fifo}},
        {"/progIDOpen id FIFO", {"/progIDOpen", "id", fifo}},
        {"/wait /progIDOpen id FIFO", {"/wait", "/progIDOpen", "id", fifo}},
        {"a FIFO found by the search", {"/wait", "/b", "f"}},
        {"a FIFO by its Windows path", {"/wait", windows_name(fifo)}},
        {"/wait /unix socket", {"/wait", "/unix", socket_path}, message_104},
        {"/progIDOpen id socket", {"/progIDOpen", "id", socket_path}, message_104},
        {"/wait /unix device", {"/wait", "/unix", "/dev/zero"}},
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.what);
        options o = english();
        o.cwd = dir.path;
        o.timeout_seconds = 10;
        o.env["XDG_DATA_HOME"] = dir.path + "/data";
        o.env["XDG_DATA_DIRS"] = dir.path + "/data:/usr/share";
        o.env["XDG_CONFIG_HOME"] = dir.path + "/config";
        o.env["XDG_CONFIG_DIRS"] = dir.path + "/config-dirs";
        o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
        o.env["HOME"] = dir.path + "/home";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        outcome r = e2e::dorix(c.args, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out.substr(0, c.message.size()), c.message) << r.out;
    }
    close(listener);
}

// ---------------------------------------------------------------- the search and Unix paths

// The directory of a name with a path is one directory, ';' and all: the
// program its full path names runs, not one in a directory the ';' would
// split off.
TEST(Search, TheDirectoryOfANameWithAPathIsOne) {
    temp_dir dir;
    dir.file("a;b/tool.sh", "#!/bin/sh\nexit 7\n", true);
    dir.file("cwd/b/tool.sh", "#!/bin/sh\nexit 9\n", true);
    dir.file("a/tool.sh", "#!/bin/sh\nexit 8\n", true);
    options o = english();
    o.cwd = dir.path + "/cwd";
    o.env["VOPA_DRIVE_C"] = dir.path;
    o.env["PATHEXT"] = ".sh";
    outcome r = e2e::dorix({"/wait", "/b", "C:\\a;b\\tool"}, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
    r = e2e::dorix({"/wait", "/b", "C:\\a;b\\tool.sh"}, o);
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
}

// A file in a drive's root runs in that root, not in the directory dorix
// happens to be in: the root keeps its backslash.
TEST(UnixPath, AFileInADriveRootRunsInTheRoot) {
    temp_dir dir;
    std::string tool = dir.file("drive/run.sh", "#!/bin/sh\npwd > \"$1\"\n", true);
    mkdir((dir.path + "/elsewhere").c_str(), 0755);
    options o = english();
    o.cwd = dir.path + "/elsewhere";
    o.env["VOPA_DRIVE_C"] = dir.path + "/drive";
    outcome r = e2e::dorix({"/wait", "/b", "/unix", tool, dir.path + "/pwd"}, o);
    EXPECT_TRUE(ended_cleanly(r));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(e2e::read_file(dir.path + "/pwd"), dir.path + "/drive\n");
}

// A file that opens but has no Windows path (no drive holds it) has no
// translation: message 104, as for one that cannot be opened.
TEST(UnixPath, AFileNoDriveHoldsIsMessage104) {
    temp_dir dir;
    std::string tool = dir.file("prog.sh", "#!/bin/sh\nexit 5\n", true);
    options o = english();
    o.env["VOPA_DRIVE_Z"] = "";
    o.env["VOPA_DRIVE_C"] = dir.path + "/missing-drive";
    outcome r = e2e::dorix({"/wait", "/b", "/unix", tool}, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, message_104);
}

// ---------------------------------------------------------------- listings kept between runs

// Runs along PATH keep the listings of settled directories for later runs,
// and a later run still finds what changed since: a program put into a
// directory earlier on PATH runs instead, once its directory has a time of
// its own, and one removed is no longer found.
TEST(KeptListings, LaterRunsSeeWhatChanged) {
    temp_dir dir;
    const std::string cache = dir.path + "/cache", first = dir.path + "/first",
                      second = dir.path + "/second";
    mkdir(first.c_str(), 0755);
    mkdir(second.c_str(), 0755);
    dir.file("second/Tool.sh", "#!/bin/sh\nexit 22\n", true);
    const time_t old = time(nullptr) - 3600;
    // A time of a file system finer than seconds, after which the directory
    // is left until its status change time (the time of the setting) lies
    // further back than that file system's granularity: then it has settled.
    auto set_time = [](const std::string &path, time_t t) {
        struct timespec times[2] = {{t, 500000000}, {t, 500000000}};
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            return false;
        struct stat st;
        for (;;) {
            struct timespec now;
            if (stat(path.c_str(), &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
                return false;
            if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + now.tv_nsec - st.st_ctim.tv_nsec >
                100000000LL)
                return true;
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
    };
    ASSERT_TRUE(set_time(first, old));
    ASSERT_TRUE(set_time(second, old));
    options o = english();
    o.cwd = dir.path;
    o.env["XDG_CACHE_HOME"] = cache;
    o.env["PATH"] = first + ":" + second + ":/usr/bin:/bin";
    o.env["PATHEXT"] = ".SH";
    // What is not found goes to the shell: private associations, no session.
    for (const char *sub : {"/data", "/config", "/config-dirs", "/home"})
        mkdir((dir.path + sub).c_str(), 0755);
    o.env["XDG_DATA_HOME"] = dir.path + "/data";
    o.env["XDG_DATA_DIRS"] = dir.path + "/data:/usr/share";
    o.env["XDG_CONFIG_HOME"] = dir.path + "/config";
    o.env["XDG_CONFIG_DIRS"] = dir.path + "/config-dirs";
    o.env["HOME"] = dir.path + "/home";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    for (int run = 0; run < 2; run++)
        EXPECT_EQ(e2e::dorix({"/wait", "/b", "tool"}, o).exit_code, 22) << run;
    struct stat st;
    ASSERT_EQ(stat((cache + "/vopa/listings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    dir.file("first/TOOL.sh", "#!/bin/sh\nexit 11\n", true);
    ASSERT_TRUE(set_time(first, old + 1));
    for (int run = 0; run < 2; run++)
        EXPECT_EQ(e2e::dorix({"/wait", "/b", "tool"}, o).exit_code, 11) << run;

    unlink((first + "/TOOL.sh").c_str());
    unlink((second + "/Tool.sh").c_str());
    ASSERT_TRUE(set_time(first, old + 2));
    ASSERT_TRUE(set_time(second, old + 2));
    outcome r = e2e::dorix({"/wait", "/b", "tool"}, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, message_103.size()), message_103);
}

// A dorix that is process 1 of its own namespace, as in a container, keeps
// its listings although a writer killed before (with the same process id)
// left its new file behind; the leftover goes.
TEST(KeptListings, AsProcessOneALeftoverBlocksNothing) {
    temp_dir dir;
    const std::string vopa = dir.path + "/cache/vopa";
    mkdir((dir.path + "/cache").c_str(), 0700);
    mkdir(vopa.c_str(), 0700);
    const std::string leftover = dir.file("cache/vopa/listings.1.new", "half a file");
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
    mkdir((dir.path + "/cwd").c_str(), 0755);
    options o = english();
    o.cwd = dir.path + "/cwd";
    o.env["XDG_CACHE_HOME"] = dir.path + "/cache";
    o.env["PATH"] = "/usr/bin:/bin";
    std::vector<std::string> command = {"unshare", "--pid", "--fork", "--kill-child"};
    for (const std::string &word : e2e::dorix_command({"/wait", "/b", "sh", "-c", "echo $$"}))
        command.push_back(word);
    outcome r = e2e::run("/usr/bin/unshare", command, o);
    if (r.exit_code != 0 || r.out != "2\n")
        GTEST_SKIP() << "no new process namespace here: " << r.out << r.err;
    struct stat st;
    EXPECT_EQ(stat((vopa + "/listings").c_str(), &st), 0);
    EXPECT_NE(stat(leftover.c_str(), &st), 0);
}

// Why the listings are not kept, on the listings channel's warn class: the
// system call that failed and its errno. Nothing is said unless asked.
TEST(KeptListings, AListingNotKeptSaysWhy) {
    temp_dir dir;
    mkdir((dir.path + "/cache").c_str(), 0700);
    dir.file("cache/vopa", "a file where the directory goes");
    mkdir((dir.path + "/cwd").c_str(), 0755);
    options o = english();
    o.cwd = dir.path + "/cwd";
    o.env["XDG_CACHE_HOME"] = dir.path + "/cache";
    o.env["PATH"] = "/usr/bin:/bin";
    outcome quiet = e2e::dorix({"/wait", "/b", "true"}, o);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
    o.env["VOPADEBUG"] = "warn+listings";
    outcome r = e2e::dorix({"/wait", "/b", "true"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(":warn:listings:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("openat vopa: ENOTDIR\n"), std::string::npos) << r.err;
}
