// End-to-end: documents, URLs and directories opened through the
// freedesktop associations. Each test sets up a private tree of desktop
// files and defaults whose applications are record_argv, so that what an
// application was started with (its arguments, its directory, its exit
// code) shows what dorix asked of the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <optional>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"
#include "e2e/support/spawn.h"
#include "e2e/support/terminal.h"

using e2e::ended_cleanly;
using e2e::english;
using e2e::message_103;
using e2e::options;
using e2e::outcome;
using e2e::read_record;
using e2e::recorded;
using e2e::temp_dir;

namespace {

// Applications and defaults in a tree of their own, which the runs see
// instead of the user's: the shared MIME database still comes from
// /usr/share, and no session bus is asked.
struct associations {
    associations() {
        const std::string exec = "Exec=\"" + std::string(RECORD_ARGV) + "\"";
        root.file("data/applications/org.example.Recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\n" + exec +
                      " %f\nMimeType=text/plain;inode/directory;\n");
        root.file("data/applications/org.example.Url.desktop",
                  "[Desktop Entry]\nType=Application\nName=Url\n" + exec +
                      " %u\nMimeType=x-scheme-handler/x-dorix-test;\n");
        root.file("data/applications/org.example.Other.desktop",
                  "[Desktop Entry]\nType=Application\nName=Other\n" + exec + " --other %f\n");
        root.file("data/applications/org.example.Urls.desktop",
                  "[Desktop Entry]\nType=Application\nName=Urls\n" + exec + " --urls %U\n");
        root.file("data/applications/org.example.Plain.desktop",
                  "[Desktop Entry]\nType=Application\nName=Plain\n" + exec + " --plain\n");
        root.file("data/applications/org.example.Codes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Codes\nIcon=org.example.icon\n" + exec +
                      " --name=%c --desktop=%k %i 100%% %d %f\n");
        root.file("data/applications/org.example.Quoted.desktop",
                  "[Desktop Entry]\nType=Application\nName=Quoted\n" + exec +
                      " \"two  words\" 'single $HOME' \"a \\\\\"q\\\\\" b\" %U\n");
        root.file("data/applications/org.example.Path.desktop",
                  "[Desktop Entry]\nType=Application\nName=Path\n" + exec +
                      " %f\nPath=" + root.path + "/other\n");
        root.file("config/mimeapps.list", "[Default Applications]\n"
                                          "text/plain=org.example.Recorder.desktop\n"
                                          "inode/directory=org.example.Recorder.desktop\n"
                                          "x-scheme-handler/x-dorix-test=org.example.Url.desktop\n"
                                          "application/x-shellscript=org.example.Other.desktop\n");
        mkdir((root.path + "/config-dirs").c_str(), 0755);
        mkdir((root.path + "/home").c_str(), 0755);
        docs = root.path + "/docs";
        other = root.path + "/other";
        root.file("docs/report.txt", "a report\n");
        root.file("docs/caf\xe9.txt", "not UTF-8 in its name\n");
        root.file("docs/blob.qqq", std::string(4, '\0') + "\1\2\3 no type of its own");
        root.file("other/notes.txt", "notes\n");
        // Files with the execute bit that the kernel cannot execute, and a
        // script that it would execute but for the missing bit.
        root.file("docs/marked.txt", "a text with the execute bit\n", true);
        root.file("docs/MARKED.PDF", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", true);
        root.file("docs/script.sh", "#!/bin/sh\necho never run\n");
        root.file("docs/odd.qqq", std::string(4, '\0') + "\1\2\3 no type of its own", true);
        record = root.path + "/argv";
    }

    // A run in docs whose application exits with code 9.
    options run_in_docs() const {
        options o = english();
        o.cwd = docs;
        o.env["XDG_DATA_HOME"] = root.path + "/data";
        o.env["XDG_DATA_DIRS"] = root.path + "/data:/usr/share";
        o.env["XDG_CONFIG_HOME"] = root.path + "/config";
        o.env["XDG_CONFIG_DIRS"] = root.path + "/config-dirs";
        o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
        o.env["HOME"] = root.path + "/home";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        o.env["RECORD_ARGV_OUT"] = record;
        o.env["RECORD_ARGV_EXIT"] = "9";
        return o;
    }

    temp_dir root;
    std::string docs, other, record;
};

} // namespace

// ---------------------------------------------------------------- opening

// Waited for, each run exits with the application's code; the application
// gets the file's Unix path (the URL as it stands) and starts in the
// directory that the run gives it.
TEST(Open, DocumentsUrlsAndDirectoriesReachTheirApplication) {
    associations tree;
    const std::string &docs = tree.docs;
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string cwd; // dorix's own; empty: docs
        std::map<std::string, std::string> env;
        std::vector<std::string> got; // the application's arguments
        std::string got_cwd;
    } cases[] = {
        {"a document in the current directory",
         {"/wait", "report.txt"},
         "",
         {},
         {docs + "/report.txt"},
         docs},
        {"a URL, in its scheme's handler",
         {"/wait", "x-dorix-test:hello"},
         "",
         {},
         {"x-dorix-test:hello"},
         docs},
        {"a /unix document, in its own folder",
         {"/wait", "/unix", docs + "/report.txt"},
         "/",
         {},
         {docs + "/report.txt"},
         docs},
        {"a /unix directory, in the file manager",
         {"/wait", "/unix", docs},
         "/",
         {},
         {docs},
         tree.root.path},
        {"/progIDOpen names another application",
         {"/wait", "/progIDOpen", "org.example.Other", "report.txt"},
         "",
         {},
         {"--other", docs + "/report.txt"},
         docs},
        {"/progIDOpen with a desktop file name and a Unix path",
         {"/wait", "/progIDOpen", "org.example.Other.desktop", docs + "/report.txt"},
         "/",
         {},
         {"--other", docs + "/report.txt"},
         docs},
        {"a document whose name is not UTF-8",
         {"/wait", "caf\xe9.txt"},
         "",
         {},
         {docs + "/caf\xe9.txt"},
         docs},
        // Names that no Windows name can hold reach the application as the
        // Unix names they are, by a relative path and by /unix.
        {"a document with a quote, a star and a colon in its name",
         {"/wait", "./q\"x*y:z.txt"},
         "",
         {},
         {docs + "/q\"x*y:z.txt"},
         docs},
        {"a /unix document with a backslash, a pipe and a control in its name",
         {"/wait", "/unix", docs + "/b\\s|\x01.txt"},
         "/",
         {},
         {docs + "/b\\s|\x01.txt"},
         docs},
        {"a document whose name begins with a dash and holds blanks",
         {"/wait", "-a  b.txt"},
         "",
         {},
         {docs + "/-a  b.txt"},
         docs},
        {"/d is the application's directory",
         {"/wait", "/d", tree.other, "report.txt"},
         "",
         {},
         {docs + "/report.txt"},
         tree.other},
        {"a text file with the execute bit",
         {"/wait", "marked.txt"},
         "",
         {},
         {docs + "/marked.txt"},
         docs},
        {"a /unix text file with the execute bit",
         {"/wait", "/unix", docs + "/marked.txt"},
         "/",
         {},
         {docs + "/marked.txt"},
         docs},
        {"a file with the execute bit, in the application that lpClass names",
         {"/wait", "/progIDOpen", "org.example.Other", "MARKED.PDF"},
         "",
         {},
         {"--other", docs + "/MARKED.PDF"},
         docs},
        {"a script without the execute bit, as a document",
         {"/wait", "script.sh"},
         "",
         {},
         {"--other", docs + "/script.sh"},
         docs},
        {"/progIDOpen gives a URL to an application that takes URLs",
         {"/wait", "/progIDOpen", "org.example.Urls", "https://example.org/a%20b?c=d"},
         "",
         {},
         {"--urls", "https://example.org/a%20b?c=d"},
         docs},
        {"/progIDOpen gives a URL to the handler of another scheme",
         {"/wait", "/progIDOpen", "org.example.Url", "x-dorix-none:hello"},
         "",
         {},
         {"x-dorix-none:hello"},
         docs},
        {"an application that takes neither files nor URLs gets nothing",
         {"/wait", "/progIDOpen", "org.example.Plain", "https://example.org"},
         "",
         {},
         {"--plain"},
         docs},
        // As GLib: "if there is no macro default to %f".
        {"an application without a field code gets a file as %f would",
         {"/wait", "/progIDOpen", "org.example.Plain", "report.txt"},
         "",
         {},
         {"--plain", docs + "/report.txt"},
         docs},
        // %d, deprecated, gives the file's directory and so takes the file
        // from the %f after it, as in GLib.
        {"the field codes of an Exec line",
         {"/wait", "/progIDOpen", "org.example.Codes", "report.txt"},
         "",
         {},
         {"--name=Codes",
          "--desktop=" + tree.root.path + "/data/applications/org.example.Codes.desktop", "--icon",
          "org.example.icon", "100%", docs},
         docs},
        // %U gives a local file's path, as GIO gives it.
        {"an Exec line with quoted arguments, given a file for %U",
         {"/wait", "/progIDOpen", "org.example.Quoted", "caf\xe9.txt"},
         "",
         {},
         {"two  words", "single $HOME", "a \"q\" b", docs + "/caf\xe9.txt"},
         docs},
        {"Path= is the working directory",
         {"/wait", "/progIDOpen", "org.example.Path", "report.txt"},
         "",
         {},
         {docs + "/report.txt"},
         tree.other},
        {"/d comes before Path=",
         {"/wait", "/d", docs, "/progIDOpen", "org.example.Path", "report.txt"},
         "/",
         {},
         {docs + "/report.txt"},
         docs},
        // The search ignores /d and finds no notes.*; the shell looks in
        // lpDirectory, and the PATHEXT retry finds notes.TXT there: the last
        // extension, after which no ';' comes.
        {"a PATHEXT retry that the shell accepts",
         {"/wait", "/d", tree.other, "notes"},
         "",
         {{"PATHEXT", ".COM;.TXT"}},
         {tree.other + "/notes.txt"},
         tree.other},
    };
    for (const char *name : {"q\"x*y:z.txt", "b\\s|\x01.txt", "-a  b.txt"})
        tree.root.file(std::string("docs/") + name, "a text\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = tree.run_in_docs();
        if (!c.cwd.empty())
            o.cwd = c.cwd;
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        unlink(tree.record.c_str());
        outcome r = e2e::dorix(c.args, o);
        EXPECT_TRUE(ended_cleanly(r));
        ASSERT_EQ(r.exit_code, 9) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        recorded rec = read_record(tree.record);
        ASSERT_EQ(rec.argv.size(), c.got.size() + 1) << rec.about;
        EXPECT_EQ(rec.argv[0], RECORD_ARGV);
        for (size_t i = 0; i < c.got.size(); i++)
            EXPECT_EQ(rec.argv[i + 1], c.got[i]) << i;
        EXPECT_EQ(rec.cwd(), c.got_cwd);
    }
}

// Without /wait dorix exits with 0 as soon as the application is started,
// and the application lives on.
TEST(Open, WithoutWaitExitsAtOnce) {
    associations tree;
    options o = tree.run_in_docs();
    o.env["RECORD_ARGV_SLEEP"] = "1";
    outcome r = e2e::dorix({"report.txt"}, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::read_file(tree.record), "") << "dorix waited for the application";
    ASSERT_TRUE(e2e::wait_for_file(tree.record, 10)) << "the application did not run";
    recorded rec = read_record(tree.record);
    ASSERT_EQ(rec.argv.size(), 2u);
    EXPECT_EQ(rec.argv[1], tree.docs + "/report.txt");
}

// ---------------------------------------------------------------- terminal applications

namespace {

// A run of dorix in a new session whose controlling terminal is a
// pseudo-terminal, as in a terminal window: its standard input, output and
// error are the terminal. input is typed at the terminal first.
struct terminal_run {
    int pid = -1;
    int exit_code = -1;
    std::string screen;
};

terminal_run run_in_terminal(const std::vector<std::string> &args, const options &o,
                             const std::string &input) {
    terminal_run r;
    std::vector<std::string> argv = e2e::dorix_command(args);
    int master = -1;
    fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        e2e::enter_options(o);
        execv(argv[0].c_str(), e2e::exec_argv(argv).data());
        _exit(127);
    }
    r.pid = pid;
    if (pid < 0)
        return r;
    if (write(master, input.data(), input.size()) != (ssize_t)input.size())
        ADD_FAILURE() << "the input was not typed";
    fcntl(master, F_SETFL, O_NONBLOCK);
    time_t deadline = time(nullptr) + o.timeout_seconds;
    int status = 0;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        poll(&p, 1, 50);
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            r.screen.append(buffer, size_t(n));
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (time(nullptr) >= deadline) {
            ADD_FAILURE() << "dorix did not end; the screen:\n" << r.screen;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    close(master);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

// An application that runs in a terminal runs in dorix's own: it shares
// dorix's session, so it owns the terminal and reads what is typed there.
// Without /wait dorix still stays until it ends, since nothing else would
// keep the terminal for it; with /wait dorix exits with its code. GIO's
// helper, which has answered, does not stay with it.
TEST(Open, TerminalApplicationRunsInDorixsTerminal) {
    associations tree;
    tree.root.file("term.sh",
                   "#!/bin/sh\n"
                   "# Reads a line from its terminal; records its session, the line and\n"
                   "# whether a helper of its dorix still runs, given 5 s to end.\n"
                   "read line\n"
                   "sid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f5)\n"
                   "helper_runs() {\n"
                   "  for c in $(cat /proc/$PPID/task/*/children); do\n"
                   "    [ \"$(cat /proc/$c/comm 2>/dev/null)\" = dorix-gio-helpe ] || continue\n"
                   "    state=$(cut -d')' -f2 /proc/$c/stat 2>/dev/null | cut -d' ' -f2)\n"
                   "    [ -n \"$state\" ] && [ \"$state\" != Z ] && return 0\n"
                   "  done\n"
                   "  return 1\n"
                   "}\n"
                   "i=0\n"
                   "while helper_runs && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done\n"
                   "helper=gone; helper_runs && helper=running\n"
                   "printf '%s\\n%s\\n%s\\n%s\\n' \"$sid\" \"$line\" \"$1\" \"$helper\" > "
                   "\"$RECORD_ARGV_OUT\"\n"
                   "exit 5\n",
                   true);
    tree.root.file("data/applications/org.example.Terminal.desktop",
                   "[Desktop Entry]\nType=Application\nName=Terminal app\nTerminal=true\nExec=" +
                       tree.root.path + "/term.sh %f\n");
    struct {
        const char *what;
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"without /wait", {"/progIDOpen", "org.example.Terminal", "report.txt"}, 0},
        {"with /wait", {"/wait", "/progIDOpen", "org.example.Terminal", "report.txt"}, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(tree.record.c_str());
        terminal_run r = run_in_terminal(c.args, tree.run_in_docs(), "typed at the terminal\n");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.screen;
        std::string record = e2e::read_file(tree.record);
        EXPECT_EQ(record, std::to_string(r.pid) + "\ntyped at the terminal\n" + tree.docs +
                              "/report.txt\ngone\n")
            << r.screen;
    }
}

namespace {

// The state letter of a process in /proc, or 0 when it is gone.
char state_of(pid_t pid) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

bool stopped_within(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100 && state_of(pid) != 'T'; i++)
        usleep(10000);
    return state_of(pid) == 'T';
}

} // namespace

// Waited for, a terminal application in dorix's terminal is a job of the
// user's shell with dorix: Ctrl+Z stops both, fg continues both, and the
// application's code comes back.
TEST(Open, TerminalApplicationStopsAndContinuesWithDorix) {
    // valgrind, running dorix, takes the stop signals itself.
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "the wrapper of dorix handles the stop signals";
    associations tree;
    tree.root.file("term.sh",
                   "#!/bin/sh\necho READY-$((6*7)) $$; read line; echo got-$line; exit 5\n", true);
    tree.root.file("data/applications/org.example.Terminal.desktop",
                   "[Desktop Entry]\nType=Application\nName=Terminal app\nTerminal=true\nExec=" +
                       tree.root.path + "/term.sh %f\n");
    e2e::terminal_shell t(tree.run_in_docs());
    ASSERT_TRUE(t.expect("$ "));
    t.type(e2e::shell_words(
               e2e::dorix_command({"/wait", "/progIDOpen", "org.example.Terminal", "report.txt"})) +
           "\n");
    ASSERT_TRUE(t.expect("READY-42 ")) << t.output();
    ASSERT_TRUE(t.expect("\n"));
    pid_t app = atoi(t.output().c_str() + t.output().rfind("READY-42 ") + 9);
    ASSERT_GT(app, 0);

    t.type("\x1a");
    EXPECT_TRUE(t.expect("Stopped")) << t.output();
    EXPECT_TRUE(stopped_within(app, 5)) << "the application runs on";
    t.type("fg\n");
    t.type("hello\n");
    EXPECT_TRUE(t.expect("got-hello")) << t.output();
    t.type("echo \"code=$?\"\n");
    EXPECT_TRUE(t.expect("code=5")) << t.output();
}

// ---------------------------------------------------------------- no display

namespace {

// The tree with terminal applications besides the graphical ones: Vi and Ed
// for text/plain (in that order), Lynx for the test's URL scheme. The
// associations are listed in mimeapps.list, since GIO learns a desktop
// file's MimeType only from an index that the tree does not have; the only
// other data directory holds the system's MIME database and nothing else,
// so that no terminal application of the system is listed.
struct terminal_associations : associations {
    terminal_associations() {
        root.file("term.sh",
                  "#!/bin/sh\n"
                  "# term.sh TAG ARGS...: records its tag, its session, whether its input and\n"
                  "# output are a terminal, and its arguments, one per line.\n"
                  "tag=$1\nshift\n"
                  "sid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f5)\n"
                  "if [ -t 0 ] && [ -t 1 ]; then tty=tty; else tty=none; fi\n"
                  "{ echo \"$tag\"; echo \"$sid\"; echo \"$tty\"; printf '%s\\n' \"$@\"; } "
                  "> \"$TERM_RECORD\"\n"
                  "exit 5\n",
                  true);
        for (const char *tag : {"Vi", "Ed", "Lynx"})
            root.file(std::string("data/applications/org.example.") + tag + ".desktop",
                      std::string("[Desktop Entry]\nType=Application\nName=") + tag +
                          "\nTerminal=true\nExec=" + root.path + "/term.sh " + tag +
                          (tag[0] == 'L' ? " %u\n" : " %f\n"));
        root.file(
            "config/mimeapps.list",
            "[Default Applications]\n"
            "text/plain=org.example.Recorder.desktop\n"
            "text/x-csrc=org.example.Other.desktop\n"
            "x-scheme-handler/x-dorix-test=org.example.Url.desktop\n"
            "application/pdf=org.example.Other.desktop\n"
            "[Added Associations]\n"
            "text/plain=org.example.Recorder.desktop;org.example.Vi.desktop;"
            "org.example.Ed.desktop;\n"
            "x-scheme-handler/x-dorix-test=org.example.Url.desktop;org.example.Lynx.desktop;\n"
            "application/pdf=org.example.Other.desktop;\n");
        mkdir((root.path + "/share").c_str(), 0755);
        if (symlink("/usr/share/mime", (root.path + "/share/mime").c_str()) != 0)
            ADD_FAILURE() << "no MIME database in the tree";
        root.file("docs/main.c", "int main(void) { return 0; }\n");
        root.file("docs/paper.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
        term_record = root.path + "/term-record";
    }

    // A run in docs with no display and the trace of the shell on.
    options run_without_display() const {
        options o = run_in_docs();
        o.env["XDG_DATA_DIRS"] = root.path + "/data:" + root.path + "/share";
        o.env["DISPLAY"] = std::nullopt;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.env["TERM_RECORD"] = term_record;
        o.env["VOPADEBUG"] = "trace+shell";
        return o;
    }

    std::string term_record;
};

} // namespace

// With no display, a default application that needs one gives way to the
// first terminal application of the type (or of the URL's scheme), which
// runs in dorix's terminal, and under /wait dorix exits with its code. With
// a display, with no terminal, for an application that /progIDOpen names or
// a type with no terminal application, the application is as before. The
// shell's trace says which application was chosen and why.
TEST(Open, WithNoDisplayADocumentOpensInATerminalApplication) {
    terminal_associations tree;
    const std::string &docs = tree.docs;
    const std::string in_place = ", in place of ";
    const std::string instead = ": no display is reachable, and it is the first terminal "
                                "application of the type";
    struct {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        bool on_terminal;
        int exit_code;
        std::string term;             // the terminal application's record after its session
        std::vector<std::string> got; // else the graphical application's arguments
        std::string trace;            // after "trace:shell:choose_application "
    } cases[] = {
        {"no display, on a terminal",
         {"/wait", "report.txt"},
         {},
         true,
         5,
         "Vi\n{sid}\ntty\n" + docs + "/report.txt\n",
         {},
         "org.example.Vi.desktop for text/plain" + in_place + "org.example.Recorder.desktop" +
             instead},
        // Nobody else would keep the terminal for it: dorix stays until it
        // ends, and exits with 0.
        {"no display, on a terminal, without /wait",
         {"report.txt"},
         {},
         true,
         0,
         "Vi\n{sid}\ntty\n" + docs + "/report.txt\n",
         {},
         "org.example.Vi.desktop for text/plain" + in_place + "org.example.Recorder.desktop" +
             instead},
        {"DISPLAY and WAYLAND_DISPLAY set to nothing",
         {"/wait", "report.txt"},
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         true,
         5,
         "Vi\n{sid}\ntty\n" + docs + "/report.txt\n",
         {},
         "org.example.Vi.desktop for text/plain" + in_place + "org.example.Recorder.desktop" +
             instead},
        {"a subtype, whose terminal application is one of its parent type",
         {"/wait", "main.c"},
         {},
         true,
         5,
         "Vi\n{sid}\ntty\n" + docs + "/main.c\n",
         {},
         "org.example.Vi.desktop for text/x-csrc" + in_place + "org.example.Other.desktop" +
             instead},
        {"a URL, in its scheme's terminal handler",
         {"/wait", "x-dorix-test:hello"},
         {},
         true,
         5,
         "Lynx\n{sid}\ntty\nx-dorix-test:hello\n",
         {},
         "org.example.Lynx.desktop for x-scheme-handler/x-dorix-test" + in_place +
             "org.example.Url.desktop" + instead},
        {"DISPLAY set",
         {"/wait", "report.txt"},
         {{"DISPLAY", ":7"}},
         true,
         9,
         "",
         {docs + "/report.txt"},
         "org.example.Recorder.desktop for text/plain: the default, and a display is reachable"},
        {"WAYLAND_DISPLAY set",
         {"/wait", "report.txt"},
         {{"WAYLAND_DISPLAY", "wayland-7"}},
         true,
         9,
         "",
         {docs + "/report.txt"},
         "org.example.Recorder.desktop for text/plain: the default, and a display is reachable"},
        {"/progIDOpen names the graphical application",
         {"/wait", "/progIDOpen", "org.example.Other", "report.txt"},
         {},
         true,
         9,
         "",
         {"--other", docs + "/report.txt"},
         "org.example.Other.desktop for text/plain: named by the caller"},
        {"a type with no terminal application",
         {"/wait", "paper.pdf"},
         {},
         true,
         9,
         "",
         {"--other", docs + "/paper.pdf"},
         "org.example.Other.desktop for application/pdf: the default; no display is "
         "reachable, but no terminal application opens the type"},
        {"no terminal",
         {"/wait", "report.txt"},
         {},
         false,
         9,
         "",
         {docs + "/report.txt"},
         "org.example.Recorder.desktop for text/plain: the default; no display is reachable, "
         "but there is no terminal for a terminal application"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = tree.run_without_display();
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        unlink(tree.record.c_str());
        unlink(tree.term_record.c_str());
        outcome r;
        std::string sid;
        if (c.on_terminal) {
            terminal_run t = run_in_terminal(c.args, o, "");
            r.exit_code = t.exit_code;
            r.err = t.screen;
            sid = std::to_string(t.pid);
        } else {
            r = e2e::dorix(c.args, o);
            EXPECT_EQ(r.out, "");
        }
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find("trace:shell:choose_application " + c.trace), std::string::npos)
            << r.err;
        std::string term = e2e::read_file(tree.term_record);
        if (c.term.empty()) {
            EXPECT_EQ(term, "") << "a terminal application ran";
            recorded rec = read_record(tree.record);
            ASSERT_EQ(rec.argv.size(), c.got.size() + 1) << rec.about << r.err;
            for (size_t i = 0; i < c.got.size(); i++)
                EXPECT_EQ(rec.argv[i + 1], c.got[i]) << i;
        } else {
            std::string expected = c.term;
            expected.replace(expected.find("{sid}"), 5, sid);
            EXPECT_EQ(term, expected) << r.err;
            EXPECT_EQ(access(tree.record.c_str(), F_OK), -1) << "the graphical application ran";
        }
    }
}

// ---------------------------------------------------------------- failing

// Message 103 shows the Win32 error that the code of the first attempt
// (hInstApp) stands for, whatever the PATHEXT retries that follow it
// return: for no association, SE_ERR_NOASSOC is ERROR_NO_ASSOCIATION (and
// not ERROR_GEN_FAILURE, which has SE_ERR_NOASSOC's number). Without a
// PATHEXT of its own the layer's default ".COM;.EXE;.BAT;.CMD;" is retried.
TEST(Open, FailuresAreMessage103WithTheShellsCause) {
    const std::string no_association =
        "No application is associated with the specified file for this operation.\n\n";
    const std::string not_found = "The system cannot find the file specified.\n\n";
    const std::string no_gio =
        "One of the library files needed to run this application cannot be found.\n\n";
    associations tree;
    // A library of GIO's helper that cannot load: a file of its name that
    // is no library comes first on the loader's path.
    tree.root.file("no-zlib/libz.so.1", "not a library");
    struct {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string text;
    } cases[] = {
        {"a file of a type that nothing opens", {"/wait", "blob.qqq"}, {}, no_association},
        {"a URL whose scheme nothing handles", {"/wait", "x-dorix-none:hello"}, {}, no_association},
        {"/progIDOpen names no application",
         {"/wait", "/progIDOpen", "org.example.Missing", "report.txt"},
         {},
         no_association},
        {"a URL to an application that takes only files",
         {"/wait", "/progIDOpen", "org.example.Other", "https://example.org"},
         {},
         no_association},
        {"an unknown type with the execute bit", {"/wait", "odd.qqq"}, {}, no_association},
        {"a document, and a library of GIO's that does not load",
         {"/wait", "report.txt"},
         {{"LD_LIBRARY_PATH", tree.root.path + "/no-zlib"}},
         no_gio},
        {"a missing file, retried with PATHEXT",
         {"/wait", "missing"},
         {{"PATHEXT", ".COM;.TXT"}},
         not_found},
        {"a missing file, retried with the default PATHEXT",
         {"/wait", "missing.txt"},
         {{"PATHEXT", std::nullopt}},
         not_found},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = tree.run_in_docs();
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        unlink(tree.record.c_str());
        outcome r = e2e::dorix(c.args, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, message_103 + c.text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(access(tree.record.c_str(), F_OK), -1) << "an application ran";
    }
}

// The shell's own channel names the cause that the message can only sum
// up: the content type that nothing opens, the application that is not
// there, GLib's or the loader's own words. The message stays as it is.
TEST(Open, FailuresNameTheirCauseOnTheShellsDebugChannel) {
    associations tree;
    tree.root.file("no-zlib/libz.so.1", "not a library");
    tree.root.file("data/applications/org.example.Gone.desktop",
                   "[Desktop Entry]\nType=Application\nName=Gone\nExec=/nonexistent/gone %f\n");
    tree.root.file("data/applications/org.example.Term.desktop",
                   "[Desktop Entry]\nType=Application\nName=Term\nTerminal=true\nExec=" +
                       std::string(RECORD_ARGV) + " %f\n");
    mkdir((tree.root.path + "/no-programs").c_str(), 0755);
    const std::string no_association =
        "No application is associated with the specified file for this operation.\n\n";
    const std::string header = ":warn:shell:";
    struct {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string text;  // after message 103
        std::string cause; // in the first debug line, after its header
    } cases[] = {
        {"a file of a type that nothing opens",
         {"/wait", "blob.qqq"},
         {},
         no_association,
         "open_with_application no default application for application/octet-stream: " + tree.docs +
             "/blob.qqq\n"},
        {"a URL whose scheme nothing handles",
         {"/wait", "x-dorix-none:hello"},
         {},
         no_association,
         "open_with_application no default application for x-scheme-handler/x-dorix-none: "
         "x-dorix-none:hello\n"},
        {"/progIDOpen names no application",
         {"/wait", "/progIDOpen", "org.example.Missing", "report.txt"},
         {},
         no_association,
         "open_with_application no application org.example.Missing: no desktop file of that "
         "id, or its program is not there\n"},
        {"a URL to an application that takes only files",
         {"/wait", "/progIDOpen", "org.example.Other", "https://example.org"},
         {},
         no_association,
         "open_with_application org.example.Other.desktop takes files, not URLs\n"},
        // GIO gives no application for a desktop file whose program is
        // not there.
        {"an application whose program is not there",
         {"/wait", "/progIDOpen", "org.example.Gone", "report.txt"},
         {},
         no_association,
         "open_with_application no application org.example.Gone: no desktop file of that id, "
         "or its program is not there\n"},
        {"a document, and a library of GIO's that does not load",
         {"/wait", "report.txt"},
         {{"LD_LIBRARY_PATH", tree.root.path + "/no-zlib"}},
         "One of the library files needed to run this application cannot be found.\n\n",
         "gio_helper did not start: dorix-gio-helper: error while loading shared libraries: " +
             tree.root.path + "/no-zlib/libz.so.1: file too short\n"},
        // Without a terminal of dorix's own, a terminal application needs a
        // terminal program: the one that is missing.
        {"a terminal application and no terminal program",
         {"/wait", "/progIDOpen", "org.example.Term", "report.txt"},
         {{"PATH", tree.root.path + "/no-programs"}},
         "The system cannot find the file specified.\n\n",
         "open_with_application org.example.Term.desktop needs a terminal, and there is no "
         "terminal program along PATH (tried gnome-terminal, mate-terminal, xfce4-terminal, kgx, "
         "tilix, konsole, nxterm, color-xterm, rxvt, dtterm, xterm)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = tree.run_in_docs();
        o.env["VOPADEBUG"] = "warn+shell";
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        outcome r = e2e::dorix(c.args, o);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, message_103 + c.text);
        size_t at = r.err.find(header);
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string first = r.err.substr(at + header.size());
        EXPECT_EQ(first.substr(0, first.find('\n') + 1), c.cause) << r.err;
        // The program's own channel is not switched on by the shell's.
        EXPECT_EQ(r.err.find(":dorix:"), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------- GIO's helper

namespace {

// The helper program that the dorix under test finds beside itself.
std::string helper_of_dorix() {
    std::string helper = DORIX_EXE;
    helper.erase(helper.rfind('/') + 1);
    return helper + "dorix-gio-helper";
}

// A copy of the dorix under test in dir, which finds the helper program
// that dir has, if any.
std::string copy_of_dorix(const e2e::temp_dir &dir) {
    std::string copy = dir.path + "/dorix";
    EXPECT_EQ(e2e::run("/bin/cp", {"cp", DORIX_EXE, copy}).exit_code, 0);
    return copy;
}

// Whether strace can trace here (ptrace may be refused in a container).
bool strace_works() {
    static int works = -1;
    if (works < 0) {
        outcome r = e2e::run("/usr/bin/strace", {"strace", "-f", "-o", "/dev/null", "/bin/true"});
        works = r.exit_code == 0;
    }
    return works;
}

// dorix under a descriptor limit, with no descriptor of the test's own
// (a test runner's) inherited to count against it.
std::vector<std::string> without_inherited(const std::string &limit) {
    return {"/bin/sh", "-c",
            "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; exec prlimit " + limit +
                " \"$@\"",
            "sh"};
}

} // namespace

// GLib ends its process when it cannot have a thread, a descriptor or
// memory; it does so in the helper that asks GIO, never in dorix: dorix
// ends with exit 1 and message 103 naming the cause, on its standard output
// alone, and no application starts.
TEST(Open, GLibCannotTakeDorixDown) {
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "limits and injected faults would hit the wrapper of dorix";
    associations tree;
    const std::string cannot_open = "The system cannot open the file.\n\n";
    const std::string no_memory =
        "Not enough memory resources are available to process this command.\n\n";
    struct {
        const char *what;
        std::vector<std::string> wrapper; // the command dorix runs under
        std::string text;
        bool traced = false;
        bool takes_descriptors = false; // from the sanitizers too
        // A fault of the helper's alone: dorix is run from a directory
        // where its helper program runs under strace with it.
        std::string helper_fault = "";
    } cases[] = {
        {"4 descriptors: none for the helper's socket", without_inherited("--nofile=4"),
         cannot_open, false, true},
        {"5 descriptors", without_inherited("--nofile=5"), cannot_open, false, true},
        {"6 descriptors", without_inherited("--nofile=6"), cannot_open, false, true},
        {"the helper cannot be started",
         {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=clone3:error=EAGAIN:when=1"},
         no_memory,
         true},
        {"GLib cannot make its thread",
         {},
         no_memory,
         true,
         false,
         "inject=clone3:error=EAGAIN:when=1"},
        {"the helper is killed",
         {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "inject=inotify_init1:signal=KILL"},
         no_memory,
         true},
        {"no buffer for the first question",
         {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=sendto:error=ENOBUFS"},
         no_memory,
         true},
        {"no pipe for the application's exec errors",
         {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=pipe2:error=EMFILE"},
         cannot_open,
         true,
         true},
        // The loader's message comes to dorix, not to the standard error.
        // (The sanitizers' runtime opens files of its own at the start.)
        {"the helper's own libraries cannot be opened",
         {},
         cannot_open,
         true,
         true,
         "inject=openat:error=EMFILE"},
        {"GIO's libraries cannot be opened",
         {},
         cannot_open,
         true,
         true,
         "inject=openat:error=ENFILE:when=3+"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' checks open descriptors of their own (a pipe to
        // test whether memory can be read), which these take away: their
        // reports, not dorix's behaviour, would be tested.
        if (c.takes_descriptors)
            continue;
#endif
        if (c.traced && !strace_works()) {
            std::cout << "skipped, strace cannot trace here: " << c.what << "\n";
            continue;
        }
        std::vector<std::string> command = c.wrapper;
        for (const std::string &word : e2e::dorix_command({"/wait", "report.txt"}))
            command.push_back(word);
        e2e::temp_dir beside;
        if (!c.helper_fault.empty()) {
            // strace -D leaves the helper the child of dorix.
            beside.file("dorix-gio-helper",
                        "#!/bin/sh\nexec /usr/bin/strace -D -o /dev/null -e " + c.helper_fault +
                            " " + e2e::shell_words({helper_of_dorix()}) + " \"$@\"\n",
                        true);
            // Before "/wait" and the document.
            command[command.size() - 3] = copy_of_dorix(beside);
        }
        unlink(tree.record.c_str());
        outcome r = e2e::run(command[0], command, tree.run_in_docs());
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, message_103 + c.text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(access(tree.record.c_str(), F_OK), -1) << "an application ran";
    }
}

// dorix without its helper program beside it (nor where an install puts
// it) cannot ask GIO: as when GIO's libraries are missing, a library is
// missing, and the warn line says which helper was looked for.
TEST(Open, WithoutItsHelperALibraryIsMissing) {
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "the copy would run without the wrapper";
    associations tree;
    e2e::temp_dir alone;
    std::string copy = copy_of_dorix(alone);
    options o = tree.run_in_docs();
    o.env["VOPADEBUG"] = "warn+shell";
    unlink(tree.record.c_str());
    outcome r = e2e::run(copy, {copy, "/wait", "report.txt"}, o);
    EXPECT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, message_103 +
                         "One of the library files needed to run this application cannot be "
                         "found.\n\n");
    EXPECT_NE(r.err.find("no helper program: neither " + alone.path +
                         "/../libexec/dorix/dorix-gio-helper nor " + alone.path +
                         "/dorix-gio-helper\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(access(tree.record.c_str(), F_OK), -1) << "an application ran";
}

// The helper dies with the dorix that asks it, from its first instruction:
// a dorix killed while its helper starts leaves no helper behind. (The
// helper here is a stand-in beside a copy of dorix that never answers.)
TEST(Open, TheHelperDiesWithItsDorix) {
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "the copy would run without the wrapper";
    associations tree;
    e2e::temp_dir beside;
    std::string copy = copy_of_dorix(beside), pid_file = beside.path + "/helper.pid";
    beside.file("dorix-gio-helper", "#!/bin/sh\necho $$ > \"$HELPER_PID_FILE\"\nexec sleep 37\n",
                true);
    options o = tree.run_in_docs();
    o.env["HELPER_PID_FILE"] = pid_file;
    outcome r = e2e::run("/bin/sh",
                         {"sh", "-c",
                          "\"$1\" /wait report.txt & d=$!; "
                          "while [ ! -s \"$HELPER_PID_FILE\" ]; do sleep 0.01; done; "
                          "kill -KILL $d; wait $d; echo $?",
                          "sh", copy},
                         o);
    EXPECT_EQ(r.out, "137\n") << r.err;
    EXPECT_EQ(e2e::count_survivors({pid_file}, 5), 0) << "the helper outlived its dorix";
}

// In a container or chroot without /proc, dorix still finds its helper (by
// the name it was started by) and the document opens.
TEST(Open, ADocumentOpensWithoutProc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime reads /proc at its start";
#endif
    if (getenv("DORIX_WRAPPER"))
        GTEST_SKIP() << "the wrapper would run without /proc too";
    if (e2e::run("/usr/bin/unshare", {"unshare", "-m", "true"}).exit_code != 0)
        GTEST_SKIP() << "no mount namespace may be made here";
    associations tree;
    std::vector<std::string> command = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", "umount -l /proc && exec \"$@\"", "sh"};
    for (const std::string &word : e2e::dorix_command({"/wait", "report.txt"}))
        command.push_back(word);
    unlink(tree.record.c_str());
    outcome r = e2e::run(command[0], command, tree.run_in_docs());
    EXPECT_EQ(r.exit_code, 9) << r.out << r.err;
    EXPECT_NE(e2e::read_file(tree.record).find(std::string(1, '\0') + tree.docs + "/report.txt"),
              std::string::npos);
}

// A GIO module is built against the shared GLib, and the helper has GLib
// linked in: it loads none, and the document opens all the same. GIO's own
// program, given the same module directory, loads it.
TEST(Open, TheHelperLoadsNoGioModule) {
    associations tree;
    options o = tree.run_in_docs();
    const std::string module = GIO_MODULE, mark = tree.root.path + "/module-loaded";
    o.env["GIO_EXTRA_MODULES"] = module.substr(0, module.rfind('/'));
    o.env["GIO_MODULE_MARK"] = mark;
    e2e::run("/usr/bin/gio", {"gio", "mime", "text/plain"}, o);
    ASSERT_EQ(access(mark.c_str(), F_OK), 0) << "GIO does not load the module";
    unlink(mark.c_str());
    outcome r = e2e::dorix({"/wait", "report.txt"}, o);
    EXPECT_EQ(r.exit_code, 9) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(e2e::read_file(tree.record).find(tree.docs + "/report.txt"), std::string::npos);
    EXPECT_EQ(access(mark.c_str(), F_OK), -1) << "the helper loaded the module";
}

// Run by hand, the helper program says what it is and does nothing.
TEST(Open, TheHelperIsNoCommand) {
    const std::string helper = helper_of_dorix();
    const std::vector<std::vector<std::string>> arguments = {{},
                                                             {"1"},
                                                             {"1", "3"},
                                                             {std::to_string(getpid()), "0"},
                                                             {std::to_string(getpid()), "-1"},
                                                             {"x", "y"},
                                                             {"1", "3", "4"}};
    for (const auto &args : arguments) {
        std::vector<std::string> argv = {helper};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(e2e::shell_words(argv));
        outcome r = e2e::run(helper, argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dorix-gio-helper: a helper of dorix, not to be run by hand\n");
    }
}

// ---------------------------------------------------------------- the guard

// Waited for, a document's application is guarded from its first
// instruction: one whose first act is to signal its dorix, by a signal that
// ends dorix, never outlives it. 60 runs each of SIGKILL, SIGTERM and
// SIGHUP at once; each application writes its pid beside its document.
TEST(Open, NoApplicationOutlivesADorixItKillsAtOnce) {
    associations tree;
    tree.root.file(
        "killer.sh",
        "#!/bin/sh\nkill -\"$KILLER_SIGNAL\" $PPID; echo $$ > \"$1.pid\"; exec sleep 37\n", true);
    tree.root.file("data/applications/org.example.Killer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Killer\nExec=" + tree.root.path +
                       "/killer.sh %f\n");
    const char *signals[] = {"KILL", "TERM", "HUP"};
    std::vector<std::string> pid_files;
    std::vector<pid_t> dorixes;
    for (int i = 0; i < 180; i++) {
        std::string doc = tree.docs + "/doc" + std::to_string(i) + ".txt";
        tree.root.file("docs/doc" + std::to_string(i) + ".txt", "a document\n");
        pid_files.push_back(doc + ".pid");
        options o = tree.run_in_docs();
        o.env["KILLER_SIGNAL"] = signals[i % 3];
        dorixes.push_back(
            e2e::start_unattended({"/wait", "/progIDOpen", "org.example.Killer", doc}, o));
    }
    int signalled = 0;
    for (pid_t d : dorixes) {
        int status = 0;
        waitpid(d, &status, 0);
        signalled += WIFSIGNALED(status);
    }
    EXPECT_EQ(signalled, 180) << "every dorix was ended by its application";
    EXPECT_EQ(e2e::count_survivors(pid_files, 5), 0) << "of 180";
}
