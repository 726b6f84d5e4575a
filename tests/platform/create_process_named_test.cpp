// Process creation as the shell asks for it: argv[0] as the launcher
// writes it, and the child's own pid in a variable of its environment; and
// nothing of either for the next CreateProcessW.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kernel32/create_process.h"
#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

// What one run of the recorder left behind. A child that was never created leaves all three
// members empty, so a test that expects an argument or a pid fails on it as well.
struct recorded {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string pid;
};

// A missing file reads as an empty one, so a child that recorded nothing shows up as empty text.
std::string read_file(const std::string &path) {
    return test_support::file_contents(path).value_or("");
}

// Starts the recorder with naming (or by CreateProcessW without), waits for
// it and reads what it recorded.
recorded start(const vopa::process_naming *naming, const std::string &dir,
               const std::u16string &extra_env = u"") {
    // Every call under the same dir reuses these two names. The old files go first, or a child
    // that writes nothing would pass with the previous child's recording.
    std::string argv_out = dir + "/argv", env_out = dir + "/env";
    unlink(argv_out.c_str());
    unlink(env_out.c_str());
    // The block is a run of entries, each with its own NUL, closed by one NUL more. extra_env goes
    // in as it is, so its entries must bring their NULs along.
    std::u16string block = extra_env;
    for (const std::string &entry :
         {"RECORD_ARGV_OUT=" + argv_out, "RECORD_ARGV_ENV_OUT=" + env_out}) {
        block += vopa::utf16_from_unix(entry);
        block += u'\0';
    }
    block += u'\0';
    std::u16string image = vopa::dos_path_from_unix(RECORD_ARGV).value_or(u"");
    std::u16string command_line = u"\"" + image + u"\" x";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Both calls get the same image, command line and block, so the naming alone can account for a
    // difference. The block is UTF-16, which CREATE_UNICODE_ENVIRONMENT has to say.
    BOOL created =
        naming ? vopa::create_process_named(*naming, image.c_str(), command_line.data(), FALSE,
                                            CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si,
                                            &pi)
               : CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    recorded r;
    EXPECT_TRUE(created) << GetLastError();
    if (!created)
        return r;
    // The files are complete only once the child has ended, so the wait comes before any reading.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::string argv = read_file(argv_out);
    // The arguments start after the first line feed, each ended by a NUL. In an empty file find()
    // gives npos, npos + 1 wraps to 0, and the loop doesn't run.
    for (size_t at = argv.find('\n') + 1; at < argv.size();) {
        size_t end = argv.find('\0', at);
        r.argv.push_back(argv.substr(at, end - at));
        at = end + 1;
    }
    std::string env = read_file(env_out);
    size_t line = env.find('\n');
    // The pid follows four leading characters on the first line: with the line feed at 8,
    // substr(4, 4) takes the four digits between.
    r.pid = env.substr(4, line - 4);
    for (size_t at = line + 1; at < env.size();) {
        size_t end = env.find('\0', at);
        std::string entry = env.substr(at, end - at);
        // Only the first '=' separates, so a value may hold more of them. Of entries with the same
        // name the last one stays.
        size_t eq = entry.find('=');
        r.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return r;
}

TEST(create_process_named, Argv0AndThePidVariable) {
    std::string root = test_support::make_temp_root("/tmp/create_process_named-XXXXXX");
    struct naming_case {
        const char *what;
        const char *argv0, *pid_variable;
        // An explicit length keeps the closing NUL inside the string: 29 characters of name, "=1"
        // and the NUL make 32. Without it the entry would run into RECORD_ARGV_OUT.
        std::u16string env; // the block's own, before the recorder's
    } cases[] = {
        {"argv[0] as written", "rec", nullptr, u""},
        {"the pid variable", nullptr, "GIO_LAUNCHED_DESKTOP_FILE_PID", u""},
        {"both, the block's own value replaced", "a b", "GIO_LAUNCHED_DESKTOP_FILE_PID",
         std::u16string(u"GIO_LAUNCHED_DESKTOP_FILE_PID=1\0", 32)},
    };
    for (const naming_case &c : cases) {
        SCOPED_TRACE(c.what);
        vopa::process_naming naming;
        naming.argv0 = c.argv0;
        naming.pid_variable = c.pid_variable;
        recorded r = start(&naming, root, c.env);
        // Without an argv0 of its own the child sees the recorder's Unix path, although the
        // command line spells the Windows one.
        EXPECT_EQ(r.argv, (std::vector<std::string>{c.argv0 ? c.argv0 : RECORD_ARGV, "x"}));
        if (c.pid_variable) {
            // Checked first, since operator[] gives "" for a missing variable and two empty
            // strings would compare equal.
            EXPECT_FALSE(r.pid.empty());
            EXPECT_EQ(r.env[c.pid_variable], r.pid);
        } else {
            EXPECT_EQ(r.env.count("GIO_LAUNCHED_DESKTOP_FILE_PID"), 0u);
        }
    }
    // CreateProcessW after it names the child as it always does.
    recorded plain = start(nullptr, root);
    EXPECT_EQ(plain.argv, (std::vector<std::string>{RECORD_ARGV, "x"}));
    EXPECT_EQ(plain.env.count("GIO_LAUNCHED_DESKTOP_FILE_PID"), 0u);
    test_support::remove_tree(root);
}

} // namespace
