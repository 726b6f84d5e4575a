// End-to-end: what is a program. A "#!" script with execute permission is
// one whatever its interpreter, so its launch fails with the kernel's cause
// and it never opens as a document; a file that may be executed but not
// read is left to the kernel, which runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"

using e2e::ended_cleanly;
using e2e::english;
using e2e::message_103;
using e2e::options;
using e2e::outcome;
using e2e::read_record;
using e2e::temp_dir;

namespace {

// Runs in a tree whose documents (plain text and shell scripts) would open
// in record_argv, so that a file opened as a document leaves its record.
options with_a_document_handler(const temp_dir &root) {
    root.file("data/applications/org.example.Recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=\"" +
                  std::string(RECORD_ARGV) +
                  "\" %f\nMimeType=text/plain;application/x-shellscript;\n");
    root.file("config/mimeapps.list", "[Default Applications]\n"
                                      "text/plain=org.example.Recorder.desktop\n"
                                      "application/x-shellscript=org.example.Recorder.desktop\n");
    mkdir((root.path + "/home").c_str(), 0755);
    options o = english();
    o.cwd = root.path;
    o.env["XDG_DATA_HOME"] = root.path + "/data";
    o.env["XDG_DATA_DIRS"] = root.path + "/data:/usr/share";
    o.env["XDG_CONFIG_HOME"] = root.path + "/config";
    o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
    o.env["HOME"] = root.path + "/home";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    o.env["RECORD_ARGV_OUT"] = root.path + "/opened";
    return o;
}

} // namespace

TEST(Programs, AScriptWhoseInterpreterCannotRunFailsWithTheKernelsCause) {
    temp_dir root;
    options o = with_a_document_handler(root);
    ASSERT_EQ(mkfifo((root.path + "/fifo").c_str(), 0755), 0);
    struct {
        const char *name;
        std::string interpreter;
        std::string text;
    } cases[] = {
        {"lost.sh", root.path + "/no-such-shell", "The system cannot find the file specified.\n\n"},
        {"by-a-fifo.sh", root.path + "/fifo", "Access is denied.\n\n"},
        {"of-itself.sh", root.path + "/of-itself.sh",
         "The name of the file cannot be resolved by the system.\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = root.file(c.name, "#!" + c.interpreter + "\necho never\n", true);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"/wait", "/b", "/unix", script},
              std::vector<std::string>{"/wait", "/b", c.name}}) {
            outcome r = e2e::dorix(args, o);
            EXPECT_TRUE(ended_cleanly(r));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, message_103 + c.text);
            EXPECT_FALSE(std::filesystem::exists(root.path + "/opened")) << "opened as a document";
        }
    }
    // Without the execute permission the same script is a document.
    std::string plain = root.file("plain.sh", "#!" + root.path + "/no-such-shell\n");
    outcome r = e2e::dorix({"/wait", "/unix", plain}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_record(root.path + "/opened").argv.at(1), plain);
}

// An ELF image of mode 0711 that its user may run but not read: the kernel
// decides, and runs it. Root reads any file, so root runs the case as
// nobody; another user has a file of mode 0111 of its own.
TEST(Programs, AnImageThatMayBeRunButNotReadRuns) {
    temp_dir root;
    ASSERT_EQ(chmod(root.path.c_str(), 0777), 0);
    std::string program = root.path + "/unreadable";
    std::filesystem::copy_file(RECORD_ARGV, program);
    bool as_root = geteuid() == 0;
    ASSERT_EQ(chmod(program.c_str(), as_root ? 0711 : 0111), 0);
    options o = english();
    o.cwd = root.path;
    o.env["RECORD_ARGV_OUT"] = root.path + "/argv";
    o.env["RECORD_ARGV_EXIT"] = "6";
    // Found along PATH: a Unix path given with /unix is opened for reading
    // to be translated, which such a file refuses (message 104).
    o.env["PATH"] = root.path;
    std::vector<std::string> command = e2e::dorix_command({"/wait", "/b", "unreadable", "x"});
    if (as_root)
        command.insert(command.begin(),
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    outcome r = e2e::run(as_root ? "/usr/bin/setpriv" : command[0], command, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 6) << r.out;
    e2e::recorded rec = read_record(root.path + "/argv");
    ASSERT_EQ(rec.argv.size(), 2u);
    EXPECT_EQ(rec.argv[0], program);
}

// ---------------------------------------------------------------- the layer says why

namespace {

// The command that runs dorix with args as an unprivileged user: as nobody
// when this is root, else as this user.
std::vector<std::string> unprivileged(const std::vector<std::string> &args) {
    std::vector<std::string> command = e2e::dorix_command(args);
    if (geteuid() == 0)
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "--"});
    return command;
}

bool has_line(const std::string &err, const std::string &line) {
    return err.find(":warn:process:" + line + "\n") != std::string::npos;
}

} // namespace

// A launch that fails, and a priority rise that is refused while the
// program runs on, write a warn line on the process channel that names the
// system call and its errno; nothing is written unless it is asked for.
TEST(Diagnostics, TheProcessChannelSaysWhyALaunchFailed) {
    temp_dir dir;
    std::string lost = dir.file("lost.sh", "#!" + dir.path + "/no-such-shell\n", true);
    struct {
        const char *what;
        std::vector<std::string> command;
        int code;
        std::string out;
        std::string line; // after ":warn:process:"
    } cases[] = {
        {"a directory that is not there",
         e2e::dorix_command({"/wait", "/b", "/d", "/nonexist", "true"}), 1,
         message_103 + "The directory name is invalid.\n\n",
         "CreateProcessW chdir(\"/nonexist\") failed: ENOENT (No such file or directory)"},
        {"an interpreter that is not there", e2e::dorix_command({"/wait", "/b", "/unix", lost}), 1,
         message_103 + "The system cannot find the file specified.\n\n",
         "CreateProcessW execve(\"" + lost + "\") failed: ENOENT (No such file or directory)"},
        {"a refused rise",
         unprivileged({"/wait", "/b", "/high", "/unix", "/bin/sh", "-c", "exit 3"}), 3, "",
         "CreateProcessW setpriority(\"-10\") failed: EACCES (Permission denied)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = english();
        o.cwd = dir.path;
        o.env["VOPADEBUG"] = "warn+process";
        outcome r = e2e::run(c.command[0], c.command, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
        o.env["VOPADEBUG"] = std::nullopt;
        r = e2e::run(c.command[0], c.command, o);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, "") << "written without being asked for";
    }
}
