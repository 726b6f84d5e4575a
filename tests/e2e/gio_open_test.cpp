// End-to-end: dorix opens a document as `gio open` does. For each fixture
// (a private tree of associations whose application is record_argv), both
// open the same target; the application must get the same argv, the same
// working directory and the same environment from each.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"

namespace {

// Runs a table of desktop-entry cases through two launchers and compares what a recording program
// saw under each. A case becomes a fresh tree on disk plus one set of run options, and both
// launches share the two. They also share the record paths, so the launches must run one after the
// other, with the old records removed before each. The text the recorder leaves is parsed into a
// launch, and the test compares those field by field, treating the pid variable apart because it
// differs by nature.
const char gio_program[] = "/usr/bin/gio";

// What the application was started with.
struct launch {
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;
    // Kept as text because it is compared with the value of an environment variable.
    std::string pid;
};

struct differential_case {
    const char *what;
    // Pasted in as whole lines, so it ends with a newline. It may contain {root}, which becomes
    // the tree's path.
    std::string keys;   // of the application's desktop file, after Type and Name
    std::string target; // relative to docs, or a URL
    std::map<std::string, std::string> env = {};
    // Lands at the end of the [Default Applications] group, so it must consist of complete
    // type=application lines.
    std::string mimeapps = ""; // more default applications
};

// The members below are initialized in order: docs and the record paths are built from root.path,
// so root has to stay first.
struct tree {
    e2e::temp_dir root;
    std::string docs = root.path + "/docs";
    std::string record = root.path + "/argv", env_record = root.path + "/env";

    explicit tree(const differential_case &c) {
        root.file("data/applications/rec.desktop",
                  "[Desktop Entry]\nType=Application\nName=Rec\n" + replace(c.keys));
        // Takes effect only in a case whose mimeapps names it. The --handler argument then shows
        // in the recorded argv that this entry was chosen rather than rec.desktop.
        root.file("data/applications/file-handler.desktop",
                  "[Desktop Entry]\nType=Application\nName=File handler\nExec=rec --handler %u\n");
        root.file("config/mimeapps.list", "[Default Applications]\n"
                                          "text/plain=rec.desktop\n"
                                          "inode/directory=rec.desktop\n"
                                          "x-scheme-handler/x-dorix-test=rec.desktop\n" +
                                              c.mimeapps);
        mkdir((root.path + "/bin").c_str(), 0755);
        // The Exec lines say plain "rec", which is found through the PATH that run_options sets.
        symlink(RECORD_ARGV, (root.path + "/bin/rec").c_str());
        mkdir((root.path + "/home").c_str(), 0755);
        mkdir((root.path + "/other").c_str(), 0755);
        root.file("docs/report.txt", "a report\n");
        root.file("docs/two  words.txt", "more\n");
        // The blank after \xe9 also ends the hex escape; a hex digit there would be read as part
        // of it.
        root.file("docs/caf\xe9 #1.txt", "not UTF-8 in its name\n");
        root.file("docs/empty", "");
        root.file("docs/new\nline.txt", "x\n");
        mkdir((docs + "/folder").c_str(), 0755);
    }

    std::string replace(std::string text) const {
        // Searches from the start again after each replacement, which ends because the temporary
        // path does not itself contain {root}. 6 is the length of that marker: "{root}/bin/rec"
        // under /tmp/x becomes "/tmp/x/bin/rec".
        for (size_t i; (i = text.find("{root}")) != text.npos;)
            text.replace(i, 6, root.path);
        return text;
    }

    e2e::options run_options(const differential_case &c) const {
        e2e::options o = e2e::english();
        // Relative targets such as report.txt resolve here, and a case with a Path key shows up as
        // a different recorded directory.
        o.cwd = docs;
        o.env["PATH"] = root.path + "/bin:/usr/bin:/bin";
        o.env["XDG_DATA_HOME"] = root.path + "/data";
        o.env["XDG_DATA_DIRS"] = "/usr/share";
        o.env["XDG_CONFIG_HOME"] = root.path + "/config";
        // The tree never creates this directory, so no system-wide defaults compete with the
        // mimeapps.list above.
        o.env["XDG_CONFIG_DIRS"] = root.path + "/config-dirs";
        // Desktop-specific mimeapps lists are chosen by this name, so the tester's own session
        // must not supply one.
        o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
        o.env["HOME"] = root.path + "/home";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        o.env["GIO_LAUNCHED_DESKTOP_FILE"] = std::nullopt;
        o.env["GIO_LAUNCHED_DESKTOP_FILE_PID"] = std::nullopt;
        o.env["RECORD_ARGV_OUT"] = record;
        o.env["RECORD_ARGV_ENV_OUT"] = env_record;
        // Applied last, so a case can override any setting above.
        for (const auto &[name, value] : c.env)
            o.env[name] = value;
        return o;
    }

    // Runs the command, which returns while the application may still run,
    // and reads what the application recorded.
    launch open(const std::vector<std::string> &command, const e2e::options &o) const {
        // Both launches write to the same paths. A record left by the first would satisfy the wait
        // below at once and be taken for the second's.
        unlink(record.c_str());
        unlink(env_record.c_str());
        // gio receives the whole command as its argv, while e2e::dorix takes the arguments alone,
        // so the leading "dorix" is dropped and serves just as a label in messages.
        e2e::outcome r = command[0] == gio_program
                             ? e2e::run(command[0], command, o)
                             : e2e::dorix({command.begin() + 1, command.end()}, o);
        EXPECT_EQ(r.exit_code, 0) << command[0] << ": " << r.out << r.err;
        launch l;
        // The argv record is read below without a wait of its own, so this relies on the recorder
        // finishing it before the environment file appears.
        std::optional<std::string> env = e2e::wait_for_file(env_record);
        if (!env) {
            ADD_FAILURE() << command[0] << " started no application";
            return l;
        }
        e2e::recorded rec = e2e::read_record(record);
        l.argv = rec.argv;
        l.cwd = rec.cwd();
        size_t line = env->find('\n');
        // The first line holds four characters and then the pid: with the newline at index 8, this
        // takes the four characters from index 4 to 7.
        l.pid = env->substr(4, line - 4);
        // The environment follows that line, its entries ended by NUL rather than newline, so a
        // value containing newlines stays whole.
        for (size_t at = line + 1; at < env->size();) {
            size_t end = env->find('\0', at);
            std::string entry = env->substr(at, end - at);
            size_t eq = entry.find('=');
            // Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without one is
            // kept as a name with an empty value.
            l.env[entry.substr(0, eq)] = eq == entry.npos ? "" : entry.substr(eq + 1);
            at = end + 1;
        }
        return l;
    }
};

TEST(GioOpen, DorixStartsTheApplicationAsGioOpenDoes) {
    if (access(gio_program, X_OK) != 0)
        GTEST_SKIP() << "no " << gio_program << " (libglib2.0-bin)";
    const differential_case cases[] = {
        {"a file for %f", "Exec=rec %f\n", "report.txt"},
        {"a name with blanks", "Exec=rec %f\n", "two  words.txt"},
        {"a name that is no UTF-8, with a '#'", "Exec=rec %f\n", "caf\xe9 #1.txt"},
        {"an empty file", "Exec=rec %f\n", "empty"},
        {"a directory", "Exec=rec %f\n", "folder"},
        {"a file for %u: its path", "Exec=rec %u\n", "report.txt"},
        {"a file for %U: its path", "Exec=rec --all %U\n", "two  words.txt"},
        {"a file for %u of X-GIO-NoFuse: its URI", "Exec=rec %u\nX-GIO-NoFuse=true\n",
         "caf\xe9 #1.txt"},
        {"no field code: as %f", "Exec=rec --plain\n", "report.txt"},
        {"the icon less its extension", "Exec=rec %i %f\nIcon=rec-icon.png\n", "report.txt"},
        {"an icon path as it is", "Exec=rec %i\nIcon=/icons/rec.svg\n", "report.txt"},
        {"a localized icon and name",
         "Exec=rec %i %c\nIcon=rec\nIcon[de]=rec-de\nName[de]=Rek\n",
         "report.txt",
         {{"LANGUAGE", "de"}}},
        {"name, desktop file, percent", "Exec=rec --name=%c --desktop=%k 100%% %f\n", "report.txt"},
        {"deprecated codes", "Exec=rec %d %n %m %f\n", "report.txt"},
        {"quoted arguments", "Exec=rec \"two  words\" 'single $HOME' \"a \\\\\"q\\\\\" b\" %f\n",
         "report.txt"},
        {"a code inside quotes", "Exec=rec \"--file=%f\"\n", "report.txt"},
        {"the program by its absolute path", "Exec={root}/bin/rec %f\n", "report.txt"},
        {"Path is the working directory", "Exec=rec %f\nPath={root}/other\n", "report.txt"},
        {"a file URL", "Exec=rec %f\n", "file://{root}/docs/two%20%20words.txt"},
        {"a URL of a scheme", "Exec=rec %u\n", "x-dorix-test:hello%20there"},
        {"a code twice", "Exec=rec %f %f\n", "report.txt"},
        {"a code glued to an option", "Exec=rec --x=%f\n", "report.txt"},
        {"%F and %u in one line", "Exec=rec %F %u\n", "report.txt"},
        {"a tab between words", "Exec=rec\t%f\n", "report.txt"},
        {"an unknown code", "Exec=rec %x %f\n", "report.txt"},
        {"a lone percent at the end", "Exec=rec %f%\n", "report.txt"},
        {"%U inside quotes", "Exec=rec \"%U\"\n", "report.txt"},
        {"shell characters stay as they are", "Exec=rec $HOME `x` %f\n", "report.txt"},
        {"a name with a newline", "Exec=rec %f\n", "new\nline.txt"},
        {"the handler of the file scheme first",
         "Exec=rec %f\n",
         "report.txt",
         {},
         "x-scheme-handler/file=file-handler.desktop\n"},
    };
    for (const differential_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree per case keeps one case's desktop file and defaults out of the next.
        tree t(c);
        e2e::options o = t.run_options(c);
        std::string target = t.replace(c.target);
        launch by_gio = t.open({gio_program, "open", target}, o);
        launch by_dorix = t.open({"dorix", target}, o);
        EXPECT_EQ(by_dorix.argv, by_gio.argv);
        EXPECT_EQ(by_dorix.cwd, by_gio.cwd);
        // Each is told its own pid.
        EXPECT_EQ(by_gio.env["GIO_LAUNCHED_DESKTOP_FILE_PID"], by_gio.pid);
        EXPECT_EQ(by_dorix.env["GIO_LAUNCHED_DESKTOP_FILE_PID"], by_dorix.pid);
        // The pids of two processes differ, so this variable must go before the maps are compared
        // whole.
        by_gio.env.erase("GIO_LAUNCHED_DESKTOP_FILE_PID");
        by_dorix.env.erase("GIO_LAUNCHED_DESKTOP_FILE_PID");
        EXPECT_EQ(by_dorix.env, by_gio.env);
    }
}

} // namespace
