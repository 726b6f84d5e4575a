// ShellExecuteExW: documents, URLs and directories opened through the
// freedesktop associations of a private XDG tree, programs run directly.
//
// GIO reads the XDG directories once per process, so every case runs in a
// forked child that sets up its environment before the first call. The
// applications are one small recorder script behind several desktop files;
// it writes down its working directory, its session and its arguments.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ntdll/ntdll.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t i = text.find(from); i != text.npos; i = text.find(from, i + to.size()))
        text.replace(i, from.size(), to);
    return text;
}

const char recorder_script[] = R"(#!/bin/sh
# Started as "recorder.sh TAG ARGS...": records the working directory,
# whether the process leads its own session, who started it (the caller
# itself, or GIO's launcher through a process in between), and ARGS, one
# per line.
tag=$1
shift
sid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f5)
if [ "$sid" = "$$" ]; then session=own; else session=inherited; fi
if [ "$PPID" = "$DORIX_TEST_CALLER" ]; then launcher=own; else launcher=gio; fi
{ pwd -P; echo "$session"; echo "$launcher"; for a in "$@"; do printf '%s\n' "$a"; done; } > "{unix}/record.$tag.tmp"
mv "{unix}/record.$tag.tmp" "{unix}/record.$tag"
exit "${RECORDER_EXIT:-0}"
)";

std::string desktop_file(const char *tag, const char *field_code, const char *mime_types) {
    std::string text = "[Desktop Entry]\nType=Application\nName=dorix test ";
    text += tag;
    text += "\nExec={unix}/recorder.sh ";
    text += tag;
    text += " ";
    text += field_code;
    text += "\n";
    if (*mime_types)
        text += std::string("MimeType=") + mime_types + "\n";
    return text;
}

// A temporary tree with its own associations:
//   data/applications/  dorix-text (text/plain), dorix-url (x-scheme-handler/
//                       x-dorix-test), dorix-files (inode/directory), and
//                       dorix-other, the default for nothing
//   share/mime          the system's MIME database, and nothing else of it
//   config/mimeapps.list
// and the files the cases open.
struct xdg_tree {
    std::string unix_root;
    std::u16string dos_root;

    xdg_tree() {
        std::string pattern = std::filesystem::temp_directory_path() / "ShellExecuteExW.XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        unix_root = std::filesystem::canonical(pattern);
        dos_root = vopa::dos_path_from_unix(unix_root).value_or(u"");
        EXPECT_FALSE(dos_root.empty());

        for (const char *dir : {"home", "data/applications", "share", "config", "docs"})
            std::filesystem::create_directories(unix_root + "/" + dir);
        std::filesystem::create_directory_symlink("/usr/share/mime", unix_root + "/share/mime");

        put("recorder.sh", recorder_script, 0755);
        // The applications: tag (the desktop file is dorix-TAG.desktop), the
        // recorder's arguments on its Exec line, its MimeType, more keys.
        const struct {
            const char *tag, *field_codes, *mime_types, *more_keys;
        } applications[] = {
            {"text", "%f", "text/plain;", ""},
            {"url", "%u", "x-scheme-handler/x-dorix-test;", ""},
            {"files", "%f", "inode/directory;", ""},
            {"other", "%f", "", ""},
            {"urls", "%U", "", ""},
            {"plain", "", "", ""},
            {"codes", "--name=%c --desktop=%k %i 100%% %d %f", "", "Icon=dorix-icon\n"},
            {"quoted",
             "\"two  words\" 'single $HOME' \"a \\\\\"q\\\\\" b\" \"back slash\\\\\\\\\" '' %U", "",
             ""},
            {"path", "%f", "", "Path={unix}/docs\n"},
            {"nopath", "%f", "", "Path={unix}/nodir\n"},
            {"bus", "%f", "", "DBusActivatable=true\n"},
            {"terminal", "%f", "", "Terminal=true\n"},
        };
        for (const auto &app : applications)
            put(std::string("data/applications/dorix-") + app.tag + ".desktop",
                desktop_file(app.tag, app.field_codes, app.mime_types) + app.more_keys);
        put("data/applications/dorix-broken.desktop",
            "[Desktop Entry]\nType=Application\nName=dorix test broken\n"
            "Exec={unix}/broken.sh %f\n");
        put("broken.sh", "#!/nonexistent/interpreter\n", 0755);
        put("config/mimeapps.list", "[Default Applications]\n"
                                    "text/plain=dorix-text.desktop\n"
                                    "x-scheme-handler/x-dorix-test=dorix-url.desktop\n"
                                    "inode/directory=dorix-files.desktop\n");

        put("notes.txt", "some notes\n");
        put("two words.txt", "more notes\n");
        put("docs/inner.txt", "inner notes\n");
        put("blob.dorixunknown", std::string("\x7f\x01\x02\x03\xfe\xff\x00\x10", 8));
        put("tool", "#!/bin/sh\nexec {unix}/recorder.sh tool \"$@\"\n", 0755);
        put("image.exe", "MZ" + std::string(126, '\0'));
        put("marked.txt", "a text with the execute bit\n", 0755);
        put("unmarked.sh", "#!/bin/sh\nexec {unix}/recorder.sh tool \"$@\"\n", 0644);
    }
    ~xdg_tree() { std::filesystem::remove_all(unix_root); }

    void put(const std::string &name, const std::string &text, mode_t mode = 0644) {
        write_file(unix_root + "/" + name, unix(text), mode);
    }
    std::string unix(const std::string &text) const {
        return replace_all(text, "{unix}", unix_root);
    }
    std::u16string dos(const char16_t *text) const {
        std::u16string out = text;
        for (size_t i = out.find(u"{root}"); i != out.npos; i = out.find(u"{root}", i))
            out.replace(i, 6, dos_root);
        std::u16string unix_wide = vopa::utf16_from_unix(unix_root);
        for (size_t i = out.find(u"{unix}"); i != out.npos; i = out.find(u"{unix}", i))
            out.replace(i, 6, unix_wide);
        return out;
    }

    // The environment GIO and the applications see: this tree only, no
    // session bus (so nothing is activated over D-Bus), and all of GIO's
    // debug messages switched on, so that a case shows none of them leaks.
    void use() const {
        setenv("HOME", (unix_root + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (unix_root + "/data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (unix_root + "/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (unix_root + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (unix_root + "/etc").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + unix_root + "/no-bus").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("G_MESSAGES_DEBUG", "all", 1);
        setenv("RECORDER_EXIT", "7", 1);
        setenv("DORIX_TEST_CALLER", std::to_string(getpid()).c_str(), 1);
    }
};

// What a recorder wrote, waited for (applications start asynchronously).
struct record {
    bool found = false;
    std::string cwd, session, launcher;
    std::vector<std::string> args;
};

record wait_for_record(const xdg_tree &tree, const std::string &tag) {
    std::string path = tree.unix_root + "/record." + tag;
    record r;
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; i++)
        usleep(10000);
    std::istringstream lines(read_file(path));
    r.found = bool(std::getline(lines, r.cwd)) && bool(std::getline(lines, r.session)) &&
              bool(std::getline(lines, r.launcher));
    for (std::string line; std::getline(lines, line);)
        r.args.push_back(line);
    return r;
}

bool any_record(const xdg_tree &tree) {
    for (const auto &entry : std::filesystem::directory_iterator(tree.unix_root))
        if (entry.path().filename().string().rfind("record.", 0) == 0)
            return true;
    return false;
}

// Runs body in a forked child whose standard output and error go to files;
// the child fails when body fails, dies, or leaves anything in either (GLib
// writes its debug messages to standard output, its warnings to error).
// What body's failed assertions print is shown from there.
void in_child(const xdg_tree &tree, const std::function<void()> &body) {
    std::string out_path = tree.unix_root + "/stdout", err_path = tree.unix_root + "/stderr";
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        int saved_stdout = dup(1);
        for (auto [fd, path] : {std::pair{1, &out_path}, std::pair{2, &err_path}}) {
            int file = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, fd);
            close(file);
        }
        tree.use();
        body();
        fflush(nullptr);
        dup2(saved_stdout, 1);
        EXPECT_EQ(read_file(out_path), "") << "standard output of the caller";
        EXPECT_EQ(read_file(err_path), "") << "standard error of the caller";
        fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << ", its output:\n"
        << read_file(out_path) << read_file(err_path);
}

constexpr UINT_PTR launched = 42;

struct shell_case {
    const char *name;
    const char16_t *file; // {root}: the tree's Windows path, {unix}: its Unix path
    const char16_t *verb = nullptr;
    ULONG mask = 0;
    const char16_t *class_name = nullptr;
    const char16_t *parameters = nullptr;
    const char16_t *directory = nullptr;
    const char *env = nullptr; // NAME=value for this case; {root} as above
    UINT_PTR code = launched;  // hInstApp
    DWORD error = 0;           // last error, on failure
    const char *app = nullptr; // the recorder tag that must start
    const char *cwd = "{unix}";
    std::vector<std::string> args = {};
    const char *session = "own";
    const char *launcher = "own"; // "gio": started through GIO's launcher
};

const shell_case cases[] = {
    // Documents in the default application of their type.
    {.name = "document", .file = u"{root}\\notes.txt", .app = "text", .args = {"{unix}/notes.txt"}},
    {.name = "verb in another case",
     .file = u"{root}\\notes.txt",
     .verb = u"OPEN",
     .app = "text",
     .args = {"{unix}/notes.txt"}},
    {.name = "name with a blank",
     .file = u"{root}\\two words.txt",
     .app = "text",
     .args = {"{unix}/two words.txt"}},
    {.name = "name in another case",
     .file = u"{root}\\NOTES.TXT",
     .app = "text",
     .args = {"{unix}/notes.txt"}},
    {.name = "the layer's name for a Unix path",
     .file = u"\\\\?\\unix{unix}/notes.txt",
     .app = "text",
     .args = {"{unix}/notes.txt"}},
    {.name = "relative name", .file = u"notes.txt", .app = "text", .args = {"{unix}/notes.txt"}},
    {.name = "relative name found in lpDirectory",
     .file = u"inner.txt",
     .directory = u"{root}\\docs",
     .app = "text",
     .cwd = "{unix}/docs",
     .args = {"{unix}/docs/inner.txt"}},
    {.name = "lpDirectory is the working directory",
     .file = u"{root}\\notes.txt",
     .directory = u"{root}\\docs",
     .app = "text",
     .cwd = "{unix}/docs",
     .args = {"{unix}/notes.txt"}},
    {.name = "parameters are not passed to a document's application",
     .file = u"{root}\\notes.txt",
     .parameters = u"-x y",
     .app = "text",
     .args = {"{unix}/notes.txt"}},
    {.name = "SEE_MASK_NO_CONSOLE keeps the session",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_NO_CONSOLE,
     .app = "text",
     .args = {"{unix}/notes.txt"},
     .session = "inherited"},
    // A kept process is created inside a kill-on-close job and dies with
    // its keeper, console and all: it stays in the keeper's session.
    {.name = "process handle of a document's application",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_NOCLOSEPROCESS,
     .app = "text",
     .args = {"{unix}/notes.txt"},
     .session = "inherited"},
    {.name = "environment strings",
     .file = u"%DORIX_TEST_ROOT%\\notes.txt",
     .mask = SEE_MASK_DOENVSUBST,
     .env = "DORIX_TEST_ROOT={root}",
     .app = "text",
     .args = {"{unix}/notes.txt"}},

    // URLs in the handler of their scheme; file URLs as files.
    {.name = "URL", .file = u"x-dorix-test:hello", .app = "url", .args = {"x-dorix-test:hello"}},
    {.name = "URL scheme in another case",
     .file = u"X-Dorix-Test:Hello%20World",
     .app = "url",
     .args = {"X-Dorix-Test:Hello%20World"}},
    {.name = "file URL",
     .file = u"file://{unix}/two%20words.txt",
     .app = "text",
     .args = {"{unix}/two words.txt"}},

    // Directories in the file manager.
    {.name = "directory", .file = u"{root}\\docs", .app = "files", .args = {"{unix}/docs"}},
    {.name = "explore a directory",
     .file = u"{root}\\docs",
     .verb = u"explore",
     .app = "files",
     .args = {"{unix}/docs"}},

    // lpClass names the application.
    {.name = "class by desktop file id",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-other",
     .app = "other",
     .args = {"{unix}/notes.txt"}},
    {.name = "class by desktop file name",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-other.desktop",
     .app = "other",
     .args = {"{unix}/notes.txt"}},
    {.name = "class without SEE_MASK_CLASSNAME",
     .file = u"{root}\\notes.txt",
     .class_name = u"dorix-other",
     .app = "text",
     .args = {"{unix}/notes.txt"}},
    {.name = "class by extension",
     .file = u"{root}\\blob.dorixunknown",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u".txt",
     .app = "text",
     .args = {"{unix}/blob.dorixunknown"}},
    {.name = "class opens a program as a document",
     .file = u"{root}\\tool",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-other",
     .app = "other",
     .args = {"{unix}/tool"}},

    // The execute bit makes no program of a file that the kernel cannot
    // execute, nor does a "#!" line without it.
    {.name = "text file with the execute bit",
     .file = u"{root}\\marked.txt",
     .app = "text",
     .args = {"{unix}/marked.txt"}},
    // A shell script is a kind of text: its type's parent has the default.
    {.name = "script without the execute bit",
     .file = u"{root}\\unmarked.sh",
     .app = "text",
     .args = {"{unix}/unmarked.sh"}},

    // An application gets what its Exec line takes: URLs, files, or
    // nothing at all.
    {.name = "URL to an application that takes URLs",
     .file = u"https://example.org/a%20b",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-urls",
     .app = "urls",
     .args = {"https://example.org/a%20b"}},
    {.name = "URL to an application that takes nothing",
     .file = u"https://example.org/",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-plain",
     .app = "plain"},
    // GLib: "if there is no macro default to %f".
    {.name = "file to an application without a field code",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-plain",
     .app = "plain",
     .args = {"{unix}/notes.txt"}},
    {.name = "URL to an application that takes only files",
     .file = u"https://example.org/",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-other",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},

    // The Exec line: its field codes, its quoting, its working directory.
    // %d, deprecated, still gives the file's directory, and so takes the
    // file from the %f after it, as in GLib.
    {.name = "field codes",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-codes",
     .app = "codes",
     .args = {"--name=dorix test codes", "--desktop={unix}/data/applications/dorix-codes.desktop",
              "--icon", "dorix-icon", "100%", "{unix}"}},
    // %U gives a local file's path, as GIO gives it.
    {.name = "quoted arguments and a file for %U",
     .file = u"{root}\\two words.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-quoted",
     .app = "quoted",
     .args = {"two  words", "single $HOME", "a \"q\" b", "back slash\\", "",
              "{unix}/two words.txt"}},
    {.name = "Path is the working directory",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-path",
     .app = "path",
     .cwd = "{unix}/docs",
     .args = {"{unix}/notes.txt"}},
    {.name = "lpDirectory comes before Path",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-path",
     .directory = u"{root}",
     .app = "path",
     .args = {"{unix}/notes.txt"}},

    // Only what GIO alone can do goes through its launcher: a D-Bus
    // activation (which without a session bus runs the Exec line), and a
    // terminal application without a terminal to run in, which needs a
    // terminal program (and there is none here: that program is missing).
    {.name = "D-Bus activated application",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-bus",
     .app = "bus",
     .args = {"{unix}/notes.txt"},
     .launcher = "gio"},
    {.name = "terminal application without a terminal",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-terminal",
     .code = SE_ERR_FNF,
     .error = ERROR_FILE_NOT_FOUND},

    // Programs run, with the parameters as their command line.
    {.name = "program",
     .file = u"{root}\\tool",
     .parameters = uR"(a "b c" d\"e)",
     .directory = u"{root}\\docs",
     .app = "tool",
     .cwd = "{unix}/docs",
     .args = {"a", "b c", "d\"e"}},
    {.name = "process handle of a program",
     .file = u"{root}\\tool",
     .mask = SEE_MASK_NOCLOSEPROCESS,
     .app = "tool",
     .session = "inherited"},
    {.name = "program with SEE_MASK_NO_CONSOLE",
     .file = u"{root}\\tool",
     .mask = SEE_MASK_NO_CONSOLE,
     .app = "tool",
     .session = "inherited"},

    // Failures.
    {.name = "no association",
     .file = u"{root}\\blob.dorixunknown",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "unknown class",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"org.example.Missing",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "unknown verb",
     .file = u"{root}\\notes.txt",
     .verb = u"print",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "explore a file",
     .file = u"{root}\\notes.txt",
     .verb = u"explore",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "URL scheme without a handler",
     .file = u"x-dorix-none:abc",
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "registry class key",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSKEY,
     .code = SE_ERR_NOASSOC,
     .error = ERROR_NO_ASSOCIATION},
    {.name = "missing file",
     .file = u"{root}\\missing.txt",
     .code = SE_ERR_FNF,
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "missing directory",
     .file = u"{root}\\nodir\\missing.txt",
     .code = SE_ERR_PNF,
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "unset environment string stays",
     .file = u"%DORIX_TEST_UNSET%\\notes.txt",
     .mask = SEE_MASK_DOENVSUBST,
     .code = SE_ERR_PNF,
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "missing file URL",
     .file = u"file://{unix}/missing.txt",
     .code = SE_ERR_FNF,
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "no file", .file = u"", .code = SE_ERR_FNF, .error = ERROR_FILE_NOT_FOUND},
    {.name = "missing lpDirectory",
     .file = u"{root}\\notes.txt",
     .directory = u"{root}\\nodir",
     .code = SE_ERR_PNF,
     .error = ERROR_DIRECTORY},
    {.name = "missing lpDirectory of a program",
     .file = u"{root}\\tool",
     .directory = u"{root}\\nodir",
     .code = SE_ERR_PNF,
     .error = ERROR_DIRECTORY},
    {.name = "image that cannot run here",
     .file = u"{root}\\image.exe",
     .code = ERROR_BAD_FORMAT,
     .error = ERROR_BAD_EXE_FORMAT},
    // An application whose program cannot start: its interpreter is
    // missing, which only the exec tells.
    {.name = "application that cannot start",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-broken",
     .code = SE_ERR_FNF,
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "application whose Path is missing",
     .file = u"{root}\\notes.txt",
     .mask = SEE_MASK_CLASSNAME,
     .class_name = u"dorix-nopath",
     .code = SE_ERR_PNF,
     .error = ERROR_DIRECTORY},
};

void run_case(const xdg_tree &tree, const shell_case &c) {
    if (c.env) {
        std::string env = c.env;
        size_t eq = env.find('=');
        std::string value = tree.unix(env.substr(eq + 1));
        value = replace_all(value, "{root}", vopa::unix_from_utf16(tree.dos_root));
        setenv(env.substr(0, eq).c_str(), value.c_str(), 1);
    }
    ASSERT_EQ(chdir(tree.unix_root.c_str()), 0);

    std::u16string file = tree.dos(c.file);
    std::u16string directory = c.directory ? tree.dos(c.directory) : u"";
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = c.mask;
    info.lpVerb = c.verb;
    info.lpFile = file.c_str();
    info.lpParameters = c.parameters;
    info.lpDirectory = c.directory ? directory.c_str() : nullptr;
    info.nShow = SW_SHOWNORMAL;
    info.lpClass = c.class_name;
    SetLastError(0xdeadbeef);
    BOOL ok = ShellExecuteExW(&info);
    DWORD error = GetLastError();

    EXPECT_EQ(ok, c.code == launched);
    EXPECT_EQ((UINT_PTR)info.hInstApp, c.code);
    // GIO is asked in a helper process: the caller never loads GLib.
    EXPECT_EQ(read_file("/proc/self/maps").find("libglib-2.0"), std::string::npos);
    if (!ok) {
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(info.hProcess, nullptr);
        // A failed call starts nothing, not even later.
        usleep(100000);
        EXPECT_FALSE(any_record(tree));
        return;
    }

    if (c.mask & SEE_MASK_NOCLOSEPROCESS) {
        ASSERT_NE(info.hProcess, nullptr);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        EXPECT_EQ(code, 7u);
        CloseHandle(info.hProcess);
    } else {
        EXPECT_EQ(info.hProcess, nullptr);
    }

    record r = wait_for_record(tree, c.app);
    ASSERT_TRUE(r.found) << "no record from " << c.app;
    EXPECT_EQ(r.cwd, tree.unix(c.cwd));
    EXPECT_EQ(r.session, c.session);
    EXPECT_EQ(r.launcher, c.launcher);
    std::vector<std::string> args;
    for (const std::string &arg : c.args)
        args.push_back(tree.unix(arg));
    EXPECT_EQ(r.args, args);
    // No other application started.
    for (const char *tag : {"text", "url", "files", "other", "urls", "plain", "codes", "quoted",
                            "path", "bus", "tool"}) {
        std::string other = tree.unix_root + "/record." + tag;
        EXPECT_TRUE(strcmp(tag, c.app) == 0 || access(other.c_str(), F_OK) != 0) << tag;
    }
    // An application whose process was not kept leaves nothing to reap:
    // once it has ended, the caller has no child left, not even one that
    // ended. (Looked at without collecting anything.)
    if (!(c.mask & SEE_MASK_NOCLOSEPROCESS) && strcmp(c.app, "tool") != 0) {
        bool none_left = false;
        for (int i = 0; i < 1000 && !none_left; i++) {
            siginfo_t child = {};
            none_left =
                waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
            if (!none_left)
                usleep(10000);
        }
        EXPECT_TRUE(none_left) << "a child is left to reap";
    }
}

// Each case is a test of its own: a forked child's verdict must not include
// an earlier case's failure.
class ShellExecuteExW_case : public testing::TestWithParam<shell_case> {};

void PrintTo(const shell_case &c, std::ostream *out) {
    *out << c.name;
}

TEST_P(ShellExecuteExW_case, runs) {
    xdg_tree tree;
    in_child(tree, [&] { run_case(tree, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(table, ShellExecuteExW_case, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<shell_case> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// Checked before anything is looked at: the record's size, as Windows does.
TEST(ShellExecuteExW, invalid_record) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info - 8;
    info.lpFile = u"Z:\\";
    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(info.hInstApp, nullptr);

    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Where GIO's helper cannot start (a file that is no library comes first on
// the search path under the name of one of its libraries), documents fail
// with SE_ERR_DLLNOTFOUND and programs still run. The loader reads
// LD_LIBRARY_PATH only when a process starts, so this test runs the half
// below in a new process.
TEST(ShellExecuteExW, helper_cannot_load) {
    xdg_tree tree;
    std::filesystem::create_directory(tree.unix_root + "/no-zlib");
    write_file(tree.unix_root + "/no-zlib/libz.so.1", "");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tree.use();
        setenv("LD_LIBRARY_PATH", (tree.unix_root + "/no-zlib").c_str(), 1);
        setenv("DORIX_TEST_TREE", tree.unix_root.c_str(), 1);
        execl("/proc/self/exe", "ShellExecuteExW_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=ShellExecuteExW.DISABLED_helper_cannot_load_half", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ShellExecuteExW, DISABLED_helper_cannot_load_half) {
    const char *root = getenv("DORIX_TEST_TREE");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(chdir(root), 0);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.lpFile = u"notes.txt";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ((UINT_PTR)info.hInstApp, (UINT_PTR)SE_ERR_DLLNOTFOUND);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_NOT_FOUND);

    info.lpFile = u"tool";
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    ASSERT_TRUE(ShellExecuteExW(&info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(access((std::string(root) + "/record.tool").c_str(), F_OK), 0);
}

} // namespace
