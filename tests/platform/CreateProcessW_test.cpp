// CreateProcessW on real processes: the argv that the child receives, its
// directory, environment, nice value, session, descriptors and standard
// handles, and the failures found before the child exists and inside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"
#include "support/no_pidfds.h"

namespace {

std::u16string dos(const std::string &unix_path) {
    return vopa::dos_path_from_unix(unix_path).value_or(u"?");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

// What record_argv wrote: its status line and its argv.
struct record {
    std::string status;
    std::vector<std::string> argv;
};

record read_record(const std::string &path) {
    std::string data = read_file(path);
    record r;
    size_t eol = data.find('\n');
    if (eol == std::string::npos)
        return r;
    r.status = data.substr(0, eol);
    for (size_t i = eol + 1; i < data.size();) {
        size_t end = data.find('\0', i);
        r.argv.push_back(data.substr(i, end - i));
        i = end + 1;
    }
    return r;
}

// The value of "name=" in record_argv's status line, up to the next field
// (the directory may hold blanks).
std::string status_field(const record &r, const std::string &name) {
    size_t at = r.status.find(name + "=");
    if (at == std::string::npos)
        return "?";
    at += name.size() + 1;
    size_t end = at;
    for (;;) {
        end = r.status.find(' ', end);
        if (end == std::string::npos)
            return r.status.substr(at);
        size_t word_end = r.status.find_first_of(" =", end + 1);
        if (word_end != std::string::npos && r.status[word_end] == '=')
            return r.status.substr(at, end - at);
        end++;
    }
}

// The descriptors of this process that a child inheriting everything gets.
std::set<int> inheritable_descriptors() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            fds.insert(fd);
    }
    if (d)
        closedir(d);
    return fds;
}

// The descriptors in an "ls -l /proc/self/fd/" listing, less the one ls
// reads the directory through.
std::set<int> listed_descriptors(const std::string &listing) {
    std::set<int> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0)
            continue;
        size_t name = line.rfind(' ', arrow - 1);
        fds.insert(atoi(line.c_str() + name + 1));
    }
    return fds;
}

struct launch {
    const WCHAR *application = nullptr; // null: from the command line
    std::u16string command_line;
    DWORD flags = 0;
    const WCHAR *directory = nullptr;
    BOOL inherit = FALSE;
    STARTUPINFOW *startup = nullptr; // null: a plain one
    void *environment = nullptr;
};

struct outcome {
    BOOL ok;
    DWORD error;
    PROCESS_INFORMATION pi;
};

outcome start(const launch &l) {
    STARTUPINFOW plain = {};
    plain.cb = sizeof plain;
    std::u16string line = l.command_line;
    outcome o = {};
    SetLastError(0);
    o.ok = CreateProcessW(l.application, line.empty() ? nullptr : line.data(), nullptr, nullptr,
                          l.inherit, l.flags, l.environment, l.directory,
                          l.startup ? l.startup : &plain, &o.pi);
    o.error = GetLastError();
    return o;
}

// Waits for the process and returns its exit code; the handles are closed.
DWORD finish(const PROCESS_INFORMATION &pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0xdead;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// A handle on a Unix descriptor, as the file functions make them.
HANDLE file_handle(int fd) {
    auto file = std::make_unique<vopa::file_object>();
    file->fd = fd;
    return vopa::new_handle(std::move(file));
}

class CreateProcess : public ::testing::Test {
  protected:
    std::string dir, out;
    const std::string recorder = RECORD_ARGV;
    std::u16string recorder_dos;

    void SetUp() override {
        char tmpl[] = "/tmp/create-process-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/record";
        recorder_dos = dos(recorder);
        setenv("RECORD_ARGV_OUT", out.c_str(), 1);
        unsetenv("RECORD_ARGV_EXIT");
        unsetenv("RECORD_ARGV_SLEEP");
    }
    void TearDown() override {
        unsetenv("RECORD_ARGV_OUT");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Starts record_argv with the given command line after its quoted name,
    // waits, and returns what it recorded.
    record run_recorder(const std::u16string &tail, DWORD flags = 0,
                        const WCHAR *directory = nullptr) {
        launch l;
        l.application = recorder_dos.c_str();
        l.command_line = u"\"" + recorder_dos + u"\" " + tail;
        l.flags = flags;
        l.directory = directory;
        outcome o = start(l);
        EXPECT_TRUE(o.ok) << "error " << o.error;
        if (o.ok) {
            EXPECT_EQ(finish(o.pi), 0u);
        }
        return read_record(out);
    }

    // Starts /bin/sh -c script and returns its exit code.
    DWORD run_shell(const std::u16string &script, const launch &extra = {}) {
        launch l = extra;
        l.application = u"Z:\\bin\\sh";
        l.command_line = u"sh -c \"" + script + u"\"";
        outcome o = start(l);
        EXPECT_TRUE(o.ok) << "error " << o.error;
        return o.ok ? finish(o.pi) : 0xdead;
    }

    // The outcome of starting a file of the test directory.
    outcome start_file(const std::string &name, STARTUPINFOW *si = nullptr, DWORD flags = 0) {
        std::u16string image = dos(dir + "/" + name);
        launch l;
        l.application = image.c_str();
        l.command_line = u"\"" + image + u"\" x";
        l.startup = si;
        l.flags = flags;
        return start(l);
    }
};

TEST_F(CreateProcess, ArgvRoundTrip) {
    struct argv_case {
        std::u16string tail;
        std::vector<std::string> args; // after argv[0]
    } cases[] = {
        {u"", {}},
        {u"a b\tc", {"a", "b", "c"}},
        {u"\"with space\" \"\"", {"with space", ""}},
        {u"a\\\\\\\"b \"c\\\\\" d\\e\\", {"a\\\"b", "c\\", "d\\e\\"}},
        {u"\"a\"\"b\" \"x\"y", {"a\"b", "xy"}},
        {u"caf\u00e9 \U0001F600", {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
        // Bytes that are no UTF-8 travel as lone surrogates and come back.
        {u"\xdc80\xdcff \"a\xdcc3(\"", {"\x80\xff", "a\xc3("}},
        {u"--opt=1 /c %PATH%", {"--opt=1", "/c", "%PATH%"}},
    };
    for (const argv_case &c : cases) {
        unlink(out.c_str());
        record r = run_recorder(c.tail);
        ASSERT_FALSE(r.argv.empty()) << vopa::unix_from_utf16(c.tail);
        EXPECT_EQ(r.argv[0], recorder);
        std::vector<std::string> args(r.argv.begin() + 1, r.argv.end());
        EXPECT_EQ(args, c.args) << vopa::unix_from_utf16(c.tail);
    }
}

TEST_F(CreateProcess, ImageFromApplicationNameOrFirstWord) {
    // argv[0] is the image's Unix path, whatever the command line calls it.
    launch l;
    l.application = recorder_dos.c_str();
    l.command_line = u"some-other-name x";
    outcome o = start(l);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(finish(o.pi), 0u);
    EXPECT_EQ(read_record(out).argv, (std::vector<std::string>{recorder, "x"}));

    // Without an application name the first word is the image.
    unlink(out.c_str());
    l.application = nullptr;
    l.command_line = u"\"" + recorder_dos + u"\" y";
    o = start(l);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(finish(o.pi), 0u);
    EXPECT_EQ(read_record(out).argv, (std::vector<std::string>{recorder, "y"}));

    // Without a command line the application name is the command line.
    unlink(out.c_str());
    l.application = recorder_dos.c_str();
    l.command_line.clear();
    o = start(l);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(finish(o.pi), 0u);
    EXPECT_EQ(read_record(out).argv, (std::vector<std::string>{recorder}));
}

// A program whose Unix name holds characters no Windows name can: named in
// its Windows form, or spelled as Unix spells it, it starts with its own
// arguments, in a working directory named the same way.
TEST_F(CreateProcess, NamesWithCharactersNoWindowsNameHolds) {
    const std::string folder = dir + "/q\"d|\\<\x01";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string image = folder + "/r\"x*";
    ASSERT_EQ(symlink(recorder.c_str(), image.c_str()), 0);
    const std::u16string windows = dos(image);
    ASSERT_EQ(windows.find_first_of(u"\"|<*\x01"), std::u16string::npos)
        << vopa::unix_from_utf16(windows);
    const std::u16string spelled = windows.substr(0, windows.rfind(u'\\')) + u"\\r\"x*";
    struct name_case {
        std::u16string application;
        std::u16string command_line;
    };
    const name_case cases[] = {
        {windows, u"\"" + windows + u"\" a \"b c\" \"d\\\"e\""},
        {windows, windows + u" a \"b c\" \"d\\\"e\""},
        {spelled, u"\"" + spelled + u"\" a \"b c\" \"d\\\"e\""},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(vopa::unix_from_utf16(c.command_line));
        unlink(out.c_str());
        launch l;
        l.application = c.application.c_str();
        l.command_line = c.command_line;
        std::u16string directory = dos(folder);
        l.directory = directory.c_str();
        outcome o = start(l);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(finish(o.pi), 0u);
        record r = read_record(out);
        EXPECT_EQ(r.argv, (std::vector<std::string>{image, "a", "b c", "d\"e"}));
        EXPECT_EQ(status_field(r, "cwd"), folder);
    }
}

TEST_F(CreateProcess, WorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    mkdir((dir + "/sub dir").c_str(), 0755);
    write_file(dir + "/plain", "x", 0644);

    EXPECT_EQ(status_field(run_recorder(u""), "cwd"), cwd);
    std::u16string sub = dos(dir + "/sub dir");
    EXPECT_EQ(status_field(run_recorder(u"", 0, sub.c_str()), "cwd"), dir + "/sub dir");

    // A directory that is not there, or is no directory, fails the call
    // before the program runs.
    for (const std::string &bad : {dir + "/missing", dir + "/plain", dir + "/missing/deeper"}) {
        unlink(out.c_str());
        std::u16string bad_dos = dos(bad);
        launch l;
        l.application = recorder_dos.c_str();
        l.command_line = u"x";
        l.directory = bad_dos.c_str();
        outcome o = start(l);
        EXPECT_FALSE(o.ok) << bad;
        EXPECT_EQ(o.error, (DWORD)ERROR_DIRECTORY) << bad;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << bad;
    }
}

// A working directory that may not be entered fails the call with access
// denied, not as a directory that is not there; nothing runs. Run as root,
// the caller becomes nobody, whom the mode 0000 keeps out (as it keeps out
// its owner when that is not root).
TEST_F(CreateProcess, DirectoryThatMayNotBeEnteredIsAccessDenied) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string copy = dir + "/recorder";
    ASSERT_TRUE(std::filesystem::copy_file(recorder, copy));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
    const std::u16string copy_dos = dos(copy), locked_dos = dos(locked);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        std::u16string line = u"r";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        if (CreateProcessW(copy_dos.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           locked_dos.c_str(), &si, &pi))
            _exit(4);
        _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 5);
    }
    int status;
    waitpid(pid, &status, 0);
    rmdir(locked.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "the program ran";
}

// Whether this process may set a nice value; asked of a throwaway child.
bool may_set_nice(int value) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(setpriority(PRIO_PROCESS, 0, value) == 0 ? 0 : 1);
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CreateProcess, PriorityClassesAsNiceValues) {
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    struct nice_case {
        DWORD flags;
        int nice;
    } cases[] = {
        {IDLE_PRIORITY_CLASS, 19},
        {BELOW_NORMAL_PRIORITY_CLASS, 10},
        {NORMAL_PRIORITY_CLASS, 0},
        {ABOVE_NORMAL_PRIORITY_CLASS, -5},
        {HIGH_PRIORITY_CLASS, -10},
        {REALTIME_PRIORITY_CLASS, -20},
        // Several classes: the lowest counts.
        {IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS, 19},
        {HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS, -10},
        {NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS, 0},
    };
    for (const nice_case &c : cases) {
        int expected = c.nice;
        if (!may_set_nice(expected))
            expected = c.nice == -20 && may_set_nice(-10) ? -10 : own;
        unlink(out.c_str());
        EXPECT_EQ(status_field(run_recorder(u"", c.flags), "nice"), std::to_string(expected))
            << std::hex << c.flags;
    }
}

// In a process of its own that runs at nice 5 and may not raise itself:
// the nice value of children under each class, through a pipe.
TEST_F(CreateProcess, RiseThatIsNotPermittedIsDropped) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Run as root, the process becomes nobody, who may not reach the build
    // tree (a clone in /root, say): it starts a copy of the recorder here.
    const std::string copy = dir + "/recorder";
    ASSERT_TRUE(std::filesystem::copy_file(recorder, copy));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    const std::u16string copy_dos = dos(copy);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit none = {0, 0};
        if (setpriority(PRIO_PROCESS, 0, 5) != 0 || setrlimit(RLIMIT_NICE, &none) != 0)
            _exit(2);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        const DWORD classes[] = {NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,
                                 REALTIME_PRIORITY_CLASS, IDLE_PRIORITY_CLASS, 0};
        for (DWORD flags : classes) {
            unlink(out.c_str());
            std::u16string line = u"r";
            STARTUPINFOW si = {};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi;
            int nice = 99;
            if (CreateProcessW(copy_dos.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                               nullptr, nullptr, &si, &pi) &&
                WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0)
                nice = atoi(status_field(read_record(out), "nice").c_str());
            if (write(fds[1], &nice, sizeof nice) != sizeof nice)
                _exit(4);
        }
        _exit(0);
    }
    close(fds[1]);
    int nices[5] = {};
    ssize_t n = 0, got;
    while (n < (ssize_t)sizeof nices &&
           (got = read(fds[0], (char *)nices + n, sizeof nices - (size_t)n)) > 0)
        n += got;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, (ssize_t)sizeof nices);
    EXPECT_EQ(nices[0], 5);  // normal: a rise, dropped
    EXPECT_EQ(nices[1], 5);  // high
    EXPECT_EQ(nices[2], 5);  // real time, and the high class it falls back to
    EXPECT_EQ(nices[3], 19); // idle: lowering is always allowed
    EXPECT_EQ(nices[4], 5);  // no class below normal: inherited
}

TEST_F(CreateProcess, ANewConsoleIsANewSession) {
    struct session_case {
        DWORD flags;
        bool own_session;
    } cases[] = {
        {0, false},
        {CREATE_NEW_CONSOLE, true},
        {DETACHED_PROCESS, true},
        {CREATE_NEW_CONSOLE | HIGH_PRIORITY_CLASS, true},
    };
    for (const session_case &c : cases) {
        launch l;
        l.application = u"Z:\\bin\\sleep";
        l.command_line = u"sleep 10";
        l.flags = c.flags;
        outcome o = start(l);
        ASSERT_TRUE(o.ok) << o.error;
        pid_t pid = (pid_t)o.pi.dwProcessId;
        if (c.own_session) {
            EXPECT_EQ(getsid(pid), pid) << c.flags;
            EXPECT_EQ(getpgid(pid), pid) << c.flags;
        } else {
            EXPECT_EQ(getsid(pid), getsid(0)) << c.flags;
            EXPECT_EQ(getpgid(pid), getpgrp()) << c.flags;
        }
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(o.pi), 128u + SIGKILL);
    }
    launch both;
    both.application = u"Z:\\bin\\true";
    both.command_line = u"true";
    both.flags = CREATE_NEW_CONSOLE | DETACHED_PROCESS;
    outcome o = start(both);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(CreateProcess, ANewProcessGroupStartsWithCtrlCDisabled) {
    EXPECT_EQ(run_shell(u"kill -INT $$; exit 7"), 128u + SIGINT);
    launch l;
    l.flags = CREATE_NEW_PROCESS_GROUP;
    EXPECT_EQ(run_shell(u"kill -INT $$; exit 7", l), 7u);
}

TEST_F(CreateProcess, InheritedDescriptors) {
    int fd = open("/dev/null", O_RDONLY);
    int fd_cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    struct fd_case {
        int fd;
        BOOL inherit;
        bool present;
    } cases[] = {
        {0, FALSE, true}, {1, FALSE, true},          {2, FALSE, true},           {fd, FALSE, false},
        {fd, TRUE, true}, {fd_cloexec, TRUE, false}, {fd_cloexec, FALSE, false}, {2, TRUE, true},
    };
    for (const fd_case &c : cases) {
        launch l;
        l.inherit = c.inherit;
        std::u16string script =
            u"test -e /proc/self/fd/" + vopa::utf16_from_unix(std::to_string(c.fd));
        EXPECT_EQ(run_shell(script, l), c.present ? 0u : 1u) << c.fd << " inherit " << c.inherit;
    }

    // The layer's own descriptors (a process's pidfd, the error pipe of the
    // start) never reach a child, not even one that inherits everything: it
    // gets exactly the descriptors of this process that are not
    // close-on-exec.
    launch sleeper;
    sleeper.application = u"Z:\\bin\\sleep";
    sleeper.command_line = u"sleep 10";
    outcome running = start(sleeper);
    ASSERT_TRUE(running.ok);
    launch all;
    all.inherit = TRUE;
    std::u16string listing = vopa::utf16_from_unix(dir + "/fds");
    EXPECT_EQ(run_shell(u"exec ls -l /proc/self/fd/ >" + listing, all), 0u);
    std::string fds = read_file(dir + "/fds");
    EXPECT_EQ(listed_descriptors(fds), inheritable_descriptors()) << fds;
    EXPECT_EQ(fds.find("pidfd"), std::string::npos) << fds;
    EXPECT_TRUE(inheritable_descriptors().count(fd));
    kill((pid_t)running.pi.dwProcessId, SIGKILL);
    finish(running.pi);
    close(fd);
    close(fd_cloexec);
}

TEST_F(CreateProcess, Environment) {
    // By default this process's environment, with PATH in Unix form.
    setenv("CREATE_PROCESS_TEST", "va\xfflue", 1);
    int env_out = open((dir + "/env").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file_handle(env_out);
    launch l;
    l.application = u"Z:\\usr\\bin\\env";
    l.command_line = u"env";
    l.startup = &si;
    outcome o = start(l);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(finish(o.pi), 0u);
    std::string env = read_file(dir + "/env");
    EXPECT_NE(env.find("CREATE_PROCESS_TEST=va\xfflue\n"), std::string::npos);
    EXPECT_NE(env.find(std::string("\nPATH=") + getenv("PATH") + "\n"), std::string::npos) << env;
    unsetenv("CREATE_PROCESS_TEST");

    // A block of the caller's, wide or narrow: exactly its variables, PATH
    // back in Unix form, and no per-drive directories.
    const char16_t wide[] = u"A=1\0=C:=C:\\x\0Path=Z:\\usr\\bin;Z:\\bin\0B=\xdc80\0";
    const char narrow[] = "A=1\0=C:=C:\\x\0PATH=Z:\\usr\\bin;Z:\\bin\0B=\x80\0";
    struct env_case {
        void *block;
        DWORD flags;
    } cases[] = {
        {(void *)wide, CREATE_UNICODE_ENVIRONMENT},
        {(void *)narrow, 0},
    };
    for (const env_case &c : cases) {
        ASSERT_EQ(ftruncate(env_out, 0), 0);
        ASSERT_EQ(lseek(env_out, 0, SEEK_SET), 0);
        l.environment = c.block;
        l.flags = c.flags;
        o = start(l);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(finish(o.pi), 0u);
        EXPECT_EQ(read_file(dir + "/env"), "A=1\nPATH=/usr/bin:/bin\nB=\x80\n") << c.flags;
    }
    CloseHandle(si.hStdOutput);
}

TEST_F(CreateProcess, StandardHandles) {
    write_file(dir + "/in", "from the file\n", 0644);
    int in = open((dir + "/in").c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = file_handle(in);
    si.hStdOutput = file_handle(out_fd);
    si.hStdError = file_handle(err_fd);
    launch l;
    l.startup = &si;
    EXPECT_EQ(run_shell(u"cat; echo oops >&2", l), 0u);
    EXPECT_EQ(read_file(dir + "/out"), "from the file\n");
    EXPECT_EQ(read_file(dir + "/err"), "oops\n");

    // Output and error swapped: moving one into place does not clobber the other.
    for (int fd : {out_fd, err_fd}) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    }
    std::swap(si.hStdOutput, si.hStdError);
    si.hStdInput = nullptr; // no handle: reads end at once, nothing hangs
    EXPECT_EQ(run_shell(u"cat; echo to-out; echo to-err >&2", l), 0u);
    EXPECT_EQ(read_file(dir + "/err"), "to-out\n");
    EXPECT_EQ(read_file(dir + "/out"), "to-err\n");
    CloseHandle(si.hStdOutput);
    CloseHandle(si.hStdError);

    // Without the flag the handles are not looked at: the child has this
    // process's standard output, not the /dev/null of a handle that is none.
    si.dwFlags = 0;
    si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
    char own[4096] = {};
    ASSERT_GT(readlink("/proc/self/fd/1", own, sizeof own - 1), 0);
    EXPECT_EQ(
        run_shell(u"test \\\"$(readlink /proc/$$/fd/1)\\\" = '" + vopa::utf16_from_unix(own) + u"'",
                  l),
        0u);
}

void put16(std::string &s, size_t at, unsigned v) {
    s[at] = (char)(v & 0xff);
    s[at + 1] = (char)(v >> 8);
}

std::string pe_image(unsigned machine) {
    std::string s(0x200, '\0');
    s[0] = 'M', s[1] = 'Z';
    s[0x3c] = (char)0x80;
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    put16(s, 0x84, machine);
    put16(s, 0x98, 0x20b);
    return s;
}

std::string elf_header(unsigned machine) {
    std::string s(64, '\0');
    s.replace(0, 4,
              "\x7f"
              "ELF");
    s[4] = 2, s[5] = 1, s[6] = 1;
    put16(s, 16, 2);
    put16(s, 18, machine);
    return s;
}

#if defined(__x86_64__)
TEST_F(CreateProcess, MachineAttribute) {
    write_file(dir + "/arm64-elf", elf_header(183), 0755);
    write_file(dir + "/script", "#!/bin/sh\nexit 0\n", 0755);
    write_file(dir + "/app.exe", pe_image(0x8664), 0755);
    symlink(recorder.c_str(), (dir + "/recorder").c_str());
    struct machine_case {
        const char *file;
        WORD machine;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"recorder", IMAGE_FILE_MACHINE_AMD64, TRUE, 0},
        {"recorder", IMAGE_FILE_MACHINE_ARM64, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        {"recorder", IMAGE_FILE_MACHINE_I386, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        {"recorder", IMAGE_FILE_MACHINE_ARMNT, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        // A script runs on its interpreter's machine.
        {"script", IMAGE_FILE_MACHINE_AMD64, TRUE, 0},
        {"script", IMAGE_FILE_MACHINE_ARM64, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        // The check passes, and then the kernel cannot run it.
        {"arm64-elf", IMAGE_FILE_MACHINE_ARM64, FALSE, ERROR_BAD_EXE_FORMAT},
        {"arm64-elf", IMAGE_FILE_MACHINE_AMD64, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        {"app.exe", IMAGE_FILE_MACHINE_ARM64, FALSE, ERROR_EXE_MACHINE_TYPE_MISMATCH},
        {"app.exe", IMAGE_FILE_MACHINE_AMD64, FALSE, ERROR_BAD_EXE_FORMAT},
    };
    for (const machine_case &c : cases) {
        alignas(16) unsigned char block[1024];
        auto list = (LPPROC_THREAD_ATTRIBUTE_LIST)block;
        SIZE_T size = sizeof block;
        ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
        WORD machine = c.machine;
        ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine,
                                              2, nullptr, nullptr));
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = list;
        unlink(out.c_str());
        outcome o = start_file(c.file, &si.StartupInfo, EXTENDED_STARTUPINFO_PRESENT);
        EXPECT_EQ(o.ok, c.ok) << c.file << " " << std::hex << c.machine;
        if (o.ok) {
            EXPECT_EQ(finish(o.pi), 0u);
        } else {
            EXPECT_EQ(o.error, c.error) << c.file << " " << std::hex << c.machine;
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "no child ran";
        }

        // The list counts only in an extended record that says it is one.
        if (c.error == ERROR_EXE_MACHINE_TYPE_MISMATCH && strcmp(c.file, "recorder") == 0) {
            o = start_file(c.file, &si.StartupInfo, 0);
            EXPECT_TRUE(o.ok);
            if (o.ok)
                finish(o.pi);
            si.StartupInfo.cb = sizeof(STARTUPINFOW);
            o = start_file(c.file, &si.StartupInfo, EXTENDED_STARTUPINFO_PRESENT);
            EXPECT_TRUE(o.ok);
            if (o.ok)
                finish(o.pi);
        }
    }
}
#endif

TEST_F(CreateProcess, ImagesThatCannotStart) {
    write_file(dir + "/app.exe", pe_image(0x8664), 0755);
    write_file(dir + "/dos.com", "MZ" + std::string(0x40, '\0'), 0755);
    write_file(dir + "/notes.txt", "text\n", 0644);
    write_file(dir + "/no-shebang", "echo hi\n", 0755);
    write_file(dir + "/lost-script", "#!" + dir + "/no-such-shell\n", 0755);
    mkdir((dir + "/folder").c_str(), 0755);
    struct image_case {
        const char *file;
        DWORD error;
    } cases[] = {
        {"app.exe", ERROR_BAD_EXE_FORMAT},     // no PE loader here
        {"dos.com", ERROR_BAD_EXE_FORMAT},     // nor a DOS one
        {"notes.txt", ERROR_ACCESS_DENIED},    // no execute permission
        {"no-shebang", ERROR_BAD_EXE_FORMAT},  // the kernel's ENOEXEC
        {"lost-script", ERROR_FILE_NOT_FOUND}, // execve's ENOENT, from the child
        {"folder", ERROR_ACCESS_DENIED},           {"missing", ERROR_FILE_NOT_FOUND},
        {"missing-dir/app", ERROR_PATH_NOT_FOUND},
    };
    for (const image_case &c : cases) {
        outcome o = start_file(c.file);
        EXPECT_FALSE(o.ok) << c.file;
        EXPECT_EQ(o.error, c.error) << c.file;
    }
}

TEST_F(CreateProcess, FailuresOfExecveInTheChildAreReported) {
    // Linux limits one argument to 128 KiB.
    std::u16string huge(200000, u'x');
    launch l;
    l.application = u"Z:\\bin\\true";
    l.command_line = u"true " + huge;
    outcome o = start(l);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, (DWORD)ERROR_FILENAME_EXCED_RANGE);

    // An image open for writing cannot run.
    std::string copy = dir + "/busy";
    ASSERT_EQ(system(("cp /bin/true '" + copy + "'").c_str()), 0);
    int writer = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    o = start_file("busy");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, (DWORD)ERROR_SHARING_VIOLATION);
    close(writer);
    o = start_file("busy");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(finish(o.pi), 0u);

    // The children that failed were collected: none is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(CreateProcess, ProcessInformationAndParameters) {
    launch l;
    l.application = u"Z:\\bin\\sh";
    l.command_line = u"sh -c \"exit 3\"";
    outcome o = start(l);
    ASSERT_TRUE(o.ok);
    EXPECT_GT(o.pi.dwProcessId, 0u);
    EXPECT_EQ(o.pi.dwThreadId, o.pi.dwProcessId);
    EXPECT_NE(o.pi.hProcess, o.pi.hThread);
    // The thread is signalled when the process ends.
    EXPECT_EQ(WaitForSingleObject(o.pi.hThread, 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(finish(o.pi), 3u);

    struct refused {
        const char *what;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"suspended", CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
        {"debugged", DEBUG_PROCESS, ERROR_NOT_SUPPORTED},
        {"debugged alone", DEBUG_ONLY_THIS_PROCESS, ERROR_NOT_SUPPORTED},
    };
    for (const refused &c : cases) {
        l.flags = c.flags;
        o = start(l);
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.error, c.error) << c.what;
    }
    std::u16string line = u"true";
    PROCESS_INFORMATION pi;
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(u"Z:\\bin\\true", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace

namespace {

// GetBinaryTypeW's answer serves the CreateProcessW that follows it only
// while the file is the same: a file rewritten, replaced or removed between
// the two is read again, so that each call sees the file as it is.
TEST_F(CreateProcess, TheImageIsReadAgainWhenItChanged) {
    const std::string program = read_file("/bin/true");
    const std::string pe = "MZ" + std::string(0x3a, '\0') + std::string("\x40\0\0\0", 4) +
                           std::string("PE\0\0\x64\x86", 6) + std::string(32, '\0');
    struct change_case {
        const char *what;
        void (*change)(const std::string &path, const std::string &pe);
        bool ok;
        DWORD error;
    } cases[] = {
        {"unchanged", [](const std::string &, const std::string &) {}, TRUE, 0},
        {"rewritten in place as a PE image",
         [](const std::string &path, const std::string &pe) {
             int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(write(fd, pe.data(), pe.size()), (ssize_t)pe.size());
             close(fd);
         },
         FALSE, ERROR_BAD_EXE_FORMAT},
        {"replaced by a PE image",
         [](const std::string &path, const std::string &pe) {
             write_file(path + ".new", pe, 0755);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         FALSE, ERROR_BAD_EXE_FORMAT},
        {"removed", [](const std::string &path, const std::string &) { unlink(path.c_str()); },
         FALSE, ERROR_FILE_NOT_FOUND},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/image";
        unlink(path.c_str());
        write_file(path, program, 0755);
        std::u16string image = dos(path);
        DWORD type = 99;
        ASSERT_TRUE(GetBinaryTypeW(image.c_str(), &type));
        c.change(path, pe);
        outcome o = start_file("image");
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.error, c.error);
        if (o.ok) {
            EXPECT_EQ(finish(o.pi), 0u);
        }
    }
}

} // namespace

namespace {

void on_signal(int) {}

// What the creator ignored stays ignored in the program, as execve keeps
// it, and what it caught is at the default: whether clone3 gave the child
// default handlers (which keeps ignored signals ignored) or the child reset
// them itself. Asked in a forked creator, whose handlers and filters stay
// its own.
TEST_F(CreateProcess, TheChildHasDefaultHandlersAndKeepsIgnoredSignals) {
    for (bool without_clone3 : {false, true}) {
        SCOPED_TRACE(without_clone3 ? "without clone3" : "with clone3");
        std::string status_file = dir + "/status";
        pid_t creator = fork();
        if (creator == 0) {
            if (without_clone3 && !test_support::forbid_clone3())
                _exit(2);
            struct sigaction handler = {};
            handler.sa_handler = on_signal;
            sigaction(SIGUSR1, &handler, nullptr);
            sigaction(SIGTERM, &handler, nullptr);
            signal(SIGUSR2, SIG_IGN);
            int out = open(status_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
            // cat installs no handler of its own (grep does, for SIGSEGV).
            std::u16string line = u"cat /proc/self/status";
            STARTUPINFOW si = {};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi = {};
            if (!CreateProcessW(u"Z:\\bin\\cat", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &si, &pi))
                _exit(3);
            DWORD code = 1;
            WaitForSingleObject(pi.hProcess, INFINITE);
            GetExitCodeProcess(pi.hProcess, &code);
            _exit(code == 0 ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(creator, &status, 0), creator);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::string text = read_file(status_file);
        unsigned long long caught = ~0ULL, ignored = 0;
        size_t at = text.find("SigIgn:");
        if (at != std::string::npos)
            ignored = strtoull(text.c_str() + at + 7, nullptr, 16);
        at = text.find("SigCgt:");
        if (at != std::string::npos)
            caught = strtoull(text.c_str() + at + 7, nullptr, 16);
        EXPECT_EQ(caught, 0ull);
        EXPECT_TRUE(ignored & (1ull << (SIGUSR2 - 1)));
        EXPECT_FALSE(ignored & (1ull << (SIGUSR1 - 1)));
    }
}

} // namespace
