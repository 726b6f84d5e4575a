// ShellExecuteExW over the freedesktop associations (the shared MIME
// database, mimeapps.list, desktop files), read through GIO.
//
// GIO is opened with dlopen on the first call that needs it, never linked:
// starting a program pays nothing for it, and a system without GLib can
// still run programs, only not open documents. GIO answers the questions
// (the content type, the application, its command line); the application
// is started here, by CreateProcessW, so that it starts as any program
// does. Only what GIO alone can do goes through GIO's launcher.
#include <windows.h>
#include <shellapi.h>

// GLib's own declarations, for the types of the functions looked up below;
// nothing of GLib is linked.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel32/handle.h"
#include "kernel32/image.h"
#include "ntdll/ntdll.h"
#include "shell32/shell.h"

namespace {

// ---------------------------------------------------------------- GIO

#define GIO_FUNCTIONS(F)                                                                           \
    F(g_content_type_guess)                                                                        \
    F(g_content_type_is_unknown)                                                                   \
    F(g_app_info_get_default_for_type)                                                             \
    F(g_app_info_get_id)                                                                           \
    F(g_app_info_get_name)                                                                         \
    F(g_app_info_supports_uris)                                                                    \
    F(g_app_info_supports_files)                                                                   \
    F(g_desktop_app_info_get_type)                                                                 \
    F(g_desktop_app_info_new)                                                                      \
    F(g_desktop_app_info_get_filename)                                                             \
    F(g_desktop_app_info_get_string)                                                               \
    F(g_desktop_app_info_get_boolean)                                                              \
    F(g_desktop_app_info_launch_uris_as_manager)                                                   \
    F(g_type_check_instance_is_a)                                                                  \
    F(g_filename_to_uri)                                                                           \
    F(g_filename_from_uri)                                                                         \
    F(g_find_program_in_path)                                                                      \
    F(g_shell_parse_argv)                                                                          \
    F(g_spawn_error_quark)                                                                         \
    F(g_object_unref)                                                                              \
    F(g_free)                                                                                      \
    F(g_strfreev)                                                                                  \
    F(g_error_free)                                                                                \
    F(g_log_set_writer_func)                                                                       \
    F(g_log_writer_default)

struct gio_api {
#define GIO_POINTER(name) decltype(&::name) name;
    GIO_FUNCTIONS(GIO_POINTER)
#undef GIO_POINTER
};

gio_api gio;

template <class F> bool resolve(void *library, const char *name, F &function) {
    void *address = dlsym(library, name);
    function = reinterpret_cast<F>(address);
    if (!address)
        vopa::debug_log(vopa::debug_warn, "shell", "open_gio", "GIO lacks %s\n", name);
    return address != nullptr;
}

// GIO was loaded for the layer's own use, so what it has to say (warnings
// about desktop files, the missing session bus) concerns the layer, not the
// program: none of it goes to the program's standard error. Only a fatal
// message gets through, since GLib aborts right after it.
GLogWriterOutput quiet_log_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
                                  gpointer user_data) {
    if (log_level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR))
        return gio.g_log_writer_default(log_level, fields, n_fields, user_data);
    return G_LOG_WRITER_HANDLED;
}

bool open_gio() {
    // Lazy binding where the libraries allow it: a launch calls a few dozen
    // of GIO's thousands of functions. (Debian builds GLib with BIND_NOW,
    // which binds them all at the load whatever is asked here.)
    void *library = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s\n", dlerror());
        return false;
    }
    // GLib's own functions are found through GIO, which depends on it.
#define GIO_RESOLVE(name) found = resolve(library, #name, gio.name) && found;
    bool found = true;
    GIO_FUNCTIONS(GIO_RESOLVE)
#undef GIO_RESOLVE
    if (!found) {
        dlclose(library);
        return false;
    }
    // Before anything else of GLib runs: the writer can be set only once,
    // and only before the first message.
    gio.g_log_set_writer_func(quiet_log_writer, nullptr, nullptr);
    return true;
}

// The loaded GIO, or null when it cannot be loaded. Loaded once per process.
const gio_api *load_gio() {
    static std::once_flag once;
    static bool loaded;
    std::call_once(once, [] { loaded = open_gio(); });
    return loaded ? &gio : nullptr;
}

// GLib's objects and strings, released on every path.
struct gobject_unref {
    void operator()(void *object) const { gio.g_object_unref(object); }
};
struct gfree {
    void operator()(void *mem) const { gio.g_free(mem); }
};
struct gstrfreev {
    void operator()(char **strings) const { gio.g_strfreev(strings); }
};
template <class T> using gobject_ptr = std::unique_ptr<T, gobject_unref>;
using gstring_ptr = std::unique_ptr<char, gfree>;
using gstrings_ptr = std::unique_ptr<char *, gstrfreev>;

// ---------------------------------------------------------------- results

// On success hInstApp is greater than 32; Windows answers 42.
constexpr UINT_PTR launched = 42;

// The last error is the Win32 code that the hInstApp code stands for, or a
// more precise one of the same cause (ERROR_DIRECTORY for a working
// directory that is missing, where hInstApp can only say SE_ERR_PNF).
BOOL fail(SHELLEXECUTEINFOW *info, UINT_PTR code, DWORD error) {
    info->hInstApp = (HINSTANCE)code;
    SetLastError(error);
    return FALSE;
}

// The hInstApp code that goes with a Win32 error: ShellExecute's SE_ERR_
// values, and the old WinExec code ERROR_BAD_FORMAT for an image that
// cannot run.
UINT_PTR se_code_from_error(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
        return SE_ERR_PNF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return SE_ERR_OOM;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return ERROR_BAD_FORMAT;
    case ERROR_SHARING_VIOLATION:
        return SE_ERR_SHARE;
    case ERROR_NO_ASSOCIATION:
        return SE_ERR_NOASSOC;
    case ERROR_MOD_NOT_FOUND:
    case ERROR_DLL_NOT_FOUND:
        return SE_ERR_DLLNOTFOUND;
    case ERROR_DDE_FAIL:
        return SE_ERR_DDEFAIL;
    default:
        return SE_ERR_ACCESSDENIED;
    }
}

BOOL fail_with_error(SHELLEXECUTEINFOW *info, DWORD error) {
    return fail(info, se_code_from_error(error), error);
}

// ---------------------------------------------------------------- names

bool is_ascii_letter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The length of the scheme of a URL ("scheme:..."), or 0 when the name is
// no URL. A scheme is a letter followed by letters, digits, '+', '-' and
// '.'; it must be two characters or more, since "C:" is a drive.
size_t url_scheme_length(std::u16string_view name) {
    if (name.empty() || !is_ascii_letter(name[0]))
        return 0;
    size_t i = 1;
    while (i < name.size() && (is_ascii_letter(name[i]) || (name[i] >= u'0' && name[i] <= u'9') ||
                               name[i] == u'+' || name[i] == u'-' || name[i] == u'.'))
        i++;
    return i >= 2 && i < name.size() && name[i] == u':' ? i : 0;
}

// A name that neither starts at a root ("\x", "\\server") nor names a drive
// ("C:x", "C:\x").
bool is_relative(std::u16string_view name) {
    return !name.empty() && name[0] != u'\\' && name[0] != u'/' &&
           !(name.size() >= 2 && name[1] == u':');
}

// %NAME% replaced by the variable's value; a name that is not set stays as
// it stands, as ExpandEnvironmentStringsW leaves it.
std::u16string expand_environment(std::u16string_view text) {
    std::u16string out;
    size_t i = 0;
    for (;;) {
        size_t open = text.find(u'%', i);
        size_t close = open == text.npos ? text.npos : text.find(u'%', open + 1);
        if (close == text.npos) {
            out += text.substr(i);
            return out;
        }
        out += text.substr(i, open - i);
        std::optional<std::u16string> value;
        if (close > open + 1)
            value = vopa::environment_variable(text.substr(open + 1, close - open - 1));
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // The closing '%' may open the next name.
            out += text.substr(open, close - open);
            i = close;
        }
    }
}

// What GIO reads of a file to tell its type by its contents.
constexpr size_t sniff_size = 4096;

// What lpFile names, once found.
struct shell_target {
    std::string unix_path; // a file or directory, or empty for a URL
    std::u16string dos_path;
    bool is_directory = false;
    bool is_executable = false;
    mode_t mode = 0;
    off_t size = 0;
    std::string url; // a URL of any scheme but "file"
    std::string scheme;
    std::string head; // the first bytes of a file, read with the question of its being a program
};

// stat() of the target, or the failure as ShellExecute reports it (a file
// missing from an existing directory is SE_ERR_FNF, a missing directory on
// the way SE_ERR_PNF).
BOOL find_file(SHELLEXECUTEINFOW *info, shell_target &target) {
    struct stat st;
    if (stat(target.unix_path.c_str(), &st) != 0)
        return fail_with_error(info, vopa::win32_error_for_path(errno, target.unix_path));
    target.mode = st.st_mode;
    target.size = st.st_size;
    target.is_directory = S_ISDIR(st.st_mode);
    if (!target.is_directory) {
        // On Windows ShellExecute runs programs; here a program is what the
        // kernel executes, which GetBinaryTypeW tells. The execute bit alone
        // makes no program: files from FAT, NTFS and SMB mounts and from
        // archives often carry it, and such a text or PDF file still opens
        // in its application, as a file manager opens it.
        // The same read gives the head for telling a document's type by
        // its contents, should its name leave that uncertain.
        DWORD type;
        target.head.resize(sniff_size);
        target.is_executable =
            vopa::binary_type_and_head(target.dos_path.c_str(), &type, &target.head);
    }
    return TRUE;
}

// lpFile as a Windows path, relative names looked up in lpDirectory first,
// as ShellExecute does, then in the current directory.
BOOL find_path(SHELLEXECUTEINFOW *info, const std::u16string &file, const std::u16string &directory,
               shell_target &target) {
    if (is_relative(file) && !directory.empty()) {
        std::u16string dos_path;
        std::optional<std::string> unix_path =
            vopa::unix_path_of_name(directory + u"\\" + file, &dos_path);
        struct stat st;
        if (unix_path && stat(unix_path->c_str(), &st) == 0) {
            target.unix_path = std::move(*unix_path);
            target.dos_path = std::move(dos_path);
            return find_file(info, target);
        }
    }
    std::optional<std::string> unix_path = vopa::unix_path_of_name(file, &target.dos_path);
    if (!unix_path)
        return fail_with_error(info, GetLastError());
    target.unix_path = std::move(*unix_path);
    return find_file(info, target);
}

// A URL: "file:" URLs name local files and are taken as such; any other
// goes to the handler of its scheme.
BOOL find_url(SHELLEXECUTEINFOW *info, const gio_api *g, const std::u16string &file,
              size_t scheme_length, shell_target &target) {
    std::string url = vopa::unix_from_utf16(file);
    std::string scheme = url.substr(0, scheme_length);
    for (char &c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (scheme != "file") {
        target.url = std::move(url);
        target.scheme = std::move(scheme);
        return TRUE;
    }
    char *host = nullptr;
    gstring_ptr path(g->g_filename_from_uri(url.c_str(), &host, nullptr));
    gstring_ptr host_name(host);
    // A file URL of another host names nothing this machine can open.
    std::optional<std::u16string> dos_path;
    if (path && (!host || vopa::equal_nocase_ascii(host, "localhost")))
        dos_path = vopa::dos_path_from_unix(path.get());
    if (!dos_path)
        return fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    target.unix_path = path.get();
    target.dos_path = std::move(*dos_path);
    return find_file(info, target);
}

// ---------------------------------------------------------------- programs

// An executable file runs as a program, with lpParameters as its command
// line, as ShellExecute runs one on Windows. Like there, it gets a console
// of its own (here: a session of its own) unless SEE_MASK_NO_CONSOLE.
BOOL run_program(SHELLEXECUTEINFOW *info, const shell_target &target,
                 const std::u16string &directory) {
    std::u16string command_line = u"\"" + target.dos_path + u"\"";
    if (info->lpParameters && *info->lpParameters)
        command_line += u" " + std::u16string(info->lpParameters);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = (WORD)info->nShow;
    PROCESS_INFORMATION process = {};
    DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) ? 0 : CREATE_NEW_CONSOLE;
    if (!CreateProcessW(target.dos_path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        flags, nullptr, directory.empty() ? nullptr : directory.c_str(), &startup,
                        &process))
        return fail_with_error(info, GetLastError());
    if (process.hThread)
        CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = process.hProcess;
    else
        CloseHandle(process.hProcess);
    info->hInstApp = (HINSTANCE)launched;
    return TRUE;
}

// ---------------------------------------------------------------- applications

// The application that lpClass names: a desktop file id ("org.example.Editor"
// or "org.example.Editor.desktop"), or, as on Windows, a file name extension
// (".txt"), which stands for the default application of its type.
GAppInfo *class_application(const gio_api *g, std::u16string_view class_name) {
    std::string name = vopa::unix_from_utf16(class_name);
    if (name.size() > 1 && name[0] == '.') {
        gstring_ptr type(g->g_content_type_guess(("file" + name).c_str(), nullptr, 0, nullptr));
        if (!type || g->g_content_type_is_unknown(type.get()))
            return nullptr;
        return g->g_app_info_get_default_for_type(type.get(), FALSE);
    }
    const std::string_view suffix = ".desktop";
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix.data()) != 0)
        name += suffix;
    return (GAppInfo *)g->g_desktop_app_info_new(name.c_str());
}

// The first bytes of a file, or nothing when it cannot be read. The
// descriptor never takes a standard handle's number.
std::string first_bytes(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) // O_NOATIME on a file of another owner
        fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    fd = vopa::above_std(fd);
    if (fd < 0)
        return {};
    std::string data(sniff_size, '\0');
    ssize_t n;
    do
        n = read(fd, data.data(), data.size());
    while (n < 0 && errno == EINTR);
    close(fd);
    data.resize(n > 0 ? size_t(n) : 0);
    return data;
}

// The content type of a local file as GIO's file information tells it,
// without GIO's file and VFS layers, whose set-up costs more than the
// question: the kind of a special file, else the type its name says, or,
// where the name leaves it uncertain, the type its first bytes say (head,
// when they have been read already).
std::string content_type_of(const gio_api *g, const std::string &path, mode_t mode, off_t size,
                            const std::string *head) {
    if (S_ISDIR(mode))
        return "inode/directory";
    if (S_ISCHR(mode))
        return "inode/chardevice";
    if (S_ISBLK(mode))
        return "inode/blockdevice";
    if (S_ISFIFO(mode))
        return "inode/fifo";
    if (S_ISSOCK(mode))
        return "inode/socket";
    // An empty file is text whatever its name: it may be one of the files
    // of /proc or /sys, which say they are empty and are text; GIO calls
    // them all so.
    if (size == 0)
        return "text/plain";
    gboolean uncertain = FALSE;
    gstring_ptr type(g->g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
    if (uncertain) {
        std::string read_now;
        if (!head)
            head = &(read_now = first_bytes(path));
        if (!head->empty())
            type.reset(g->g_content_type_guess(path.c_str(), (const guchar *)head->data(),
                                               head->size(), nullptr));
    }
    return type ? type.get() : "";
}

// The target as the application takes it: a local file as its path and as
// a file URI; any other URL as it stands.
struct app_target {
    std::string path; // empty: no local file
    std::string uri;
};

// The arguments of an Exec line, its field codes expanded as the Desktop
// Entry standard says: %f and %F the file, %u and %U the URI, %i the
// icon as "--icon NAME", %c the application's name, %k its desktop file,
// %% a percent sign; the deprecated codes and unknown ones stand for
// nothing. A code that stands alone as an argument and expands to nothing
// leaves no argument. The line is split as GIO splits it (a shell's
// quoting, without its expansions). False when it does not parse.
bool expand_exec(const gio_api *g, GDesktopAppInfo *app, const char *exec, const app_target &target,
                 std::vector<std::string> &args) {
    int count = 0;
    char **words = nullptr;
    if (!g->g_shell_parse_argv(exec, &count, &words, nullptr))
        return false;
    gstrings_ptr owned(words);
    gstring_ptr icon(g->g_desktop_app_info_get_string(app, "Icon"));
    for (int w = 0; w < count; w++) {
        std::string_view word = words[w];
        if (word == "%i") {
            if (icon && *icon) {
                args.push_back("--icon");
                args.push_back(icon.get());
            }
            continue;
        }
        // An argument of field codes alone that stand for nothing goes; an
        // empty argument ('') stays.
        std::string arg;
        bool literal = word.empty();
        for (size_t i = 0; i < word.size(); i++) {
            if (word[i] != '%' || i + 1 == word.size()) {
                arg += word[i];
                literal = true;
                continue;
            }
            switch (word[++i]) {
            case 'f':
            case 'F':
                arg += target.path;
                break;
            case 'u':
            case 'U':
                arg += target.uri;
                break;
            case 'i':
                if (icon)
                    arg += icon.get();
                break;
            case 'c':
                if (const char *name = g->g_app_info_get_name((GAppInfo *)app))
                    arg += name;
                break;
            case 'k':
                if (const char *file = g->g_desktop_app_info_get_filename(app))
                    arg += file;
                break;
            case '%':
                arg += '%';
                literal = true;
                break;
            default:
                break;
            }
        }
        if (literal || !arg.empty())
            args.push_back(std::move(arg));
    }
    return !args.empty();
}

// Windows leaves nothing behind of a process whose handle is closed. Here
// an ended child stays until its parent collects it, so a small thread of
// its own waits for it. Without the thread it is left for this process's
// end to collect.
void *collect_child(void *pid) {
    while (waitpid((pid_t)(intptr_t)pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

void collect_when_ended(DWORD pid) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    pthread_create(&thread, &attr, collect_child, (void *)(intptr_t)pid);
    pthread_attr_destroy(&attr);
}

// The standard input and output are one terminal: the console that a
// terminal application can be given.
bool has_terminal() {
    struct stat in, out;
    return isatty(0) && isatty(1) && fstat(0, &in) == 0 && fstat(1, &out) == 0 &&
           in.st_rdev == out.st_rdev;
}

// Starts the application of a desktop file by its Exec line, through
// CreateProcessW as any program starts: its program found along PATH, its
// arguments byte for byte, its working directory lpDirectory or else the
// desktop file's Path, a session of its own unless SEE_MASK_NO_CONSOLE,
// exec errors reported.
//
// A terminal application runs in this process's terminal, which is its
// console. Without SEE_MASK_NOCLOSEPROCESS nobody would wait for it, and
// it would fight the caller's shell for the terminal, so the call returns
// when it ends, as system() does: Ctrl+C and Ctrl+\ meanwhile reach the
// application alone.
BOOL launch_desktop_app(SHELLEXECUTEINFOW *info, const gio_api *g, GDesktopAppInfo *app,
                        const char *exec, const app_target &target, const std::string &directory,
                        bool in_terminal) {
    std::vector<std::string> args;
    const char *id = g->g_app_info_get_id((GAppInfo *)app);
    if (!expand_exec(g, app, exec, target, args)) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__,
                        "%s: the Exec line \"%s\" does not parse\n", id ? id : "?", exec);
        return fail(info, SE_ERR_ASSOCINCOMPLETE, ERROR_NO_ASSOCIATION);
    }
    gstring_ptr program(g->g_find_program_in_path(args[0].c_str()));
    std::optional<std::u16string> image;
    if (program)
        image = vopa::dos_path_from_unix(program.get());
    if (!image) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s: no program %s\n", id ? id : "?",
                        args[0].c_str());
        return fail_with_error(info, ERROR_FILE_NOT_FOUND);
    }

    std::u16string command_line = u"\"" + *image + u"\"";
    for (size_t i = 1; i < args.size(); i++)
        vopa::append_quoted_argument(command_line, vopa::utf16_from_unix(args[i]));

    std::string app_directory = directory;
    if (app_directory.empty()) {
        gstring_ptr path(g->g_desktop_app_info_get_string(app, "Path"));
        if (path)
            app_directory = path.get();
    }
    std::optional<std::u16string> dos_directory;
    if (!app_directory.empty()) {
        dos_directory = vopa::dos_path_from_unix(app_directory);
        if (!dos_directory)
            return fail(info, SE_ERR_PNF, ERROR_DIRECTORY);
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = (WORD)info->nShow;
    PROCESS_INFORMATION process = {};
    DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) || in_terminal ? 0 : CREATE_NEW_CONSOLE;
    if (!CreateProcessW(image->c_str(), command_line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, dos_directory ? dos_directory->c_str() : nullptr, &startup,
                        &process))
        return fail_with_error(info, GetLastError());
    CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process.hProcess;
    } else if (in_terminal) {
        struct sigaction ignore = {}, old_interrupt, old_quit;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &old_interrupt);
        sigaction(SIGQUIT, &ignore, &old_quit);
        WaitForSingleObject(process.hProcess, INFINITE);
        sigaction(SIGINT, &old_interrupt, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        CloseHandle(process.hProcess);
    } else {
        collect_when_ended(process.dwProcessId);
        CloseHandle(process.hProcess);
    }
    info->hInstApp = (HINSTANCE)launched;
    return TRUE;
}

// ---------------------------------------------------------------- GIO's launcher

struct child_setup_data {
    const char *directory; // null: this process's
    bool new_session;
};

// Runs in the new process between fork and exec: async-signal-safe calls
// only.
void child_setup(void *user_data) {
    const child_setup_data *setup = (const child_setup_data *)user_data;
    if (setup->new_session)
        setsid();
    // The directory was there a moment ago; should it have gone since, the
    // application does not start somewhere else instead.
    if (setup->directory && chdir(setup->directory) != 0)
        _exit(127);
}

void note_first_pid(GDesktopAppInfo *, GPid pid, gpointer user_data) {
    int *first = (int *)user_data;
    if (*first < 0)
        *first = pid;
}

// shares_console: the process stays in this process's session, so that a
// wait follows its stops at the terminal.
HANDLE process_handle(int pid, bool shares_console) {
    return vopa::new_handle(vopa::new_process_object(pid, shares_console));
}

// A launch that GIO refused: a program that cannot be started maps as its
// exec error would; anything else (an Exec line that does not parse, a
// failed D-Bus activation) means the association is unusable.
BOOL fail_launch(SHELLEXECUTEINFOW *info, const gio_api *g, GError *error) {
    vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s\n",
                    error ? error->message : "GIO could not launch the application");
    if (!error || error->domain != g->g_spawn_error_quark()) {
        if (error)
            g->g_error_free(error);
        return fail(info, SE_ERR_ASSOCINCOMPLETE, ERROR_NO_ASSOCIATION);
    }
    DWORD code;
    switch (error->code) {
    case G_SPAWN_ERROR_NOENT:
    case G_SPAWN_ERROR_NOTDIR:
        code = ERROR_FILE_NOT_FOUND;
        break;
    case G_SPAWN_ERROR_NOEXEC:
    case G_SPAWN_ERROR_LIBBAD:
        code = ERROR_BAD_EXE_FORMAT;
        break;
    case G_SPAWN_ERROR_NOMEM:
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
    case G_SPAWN_ERROR_ACCES:
    case G_SPAWN_ERROR_PERM:
    default:
        code = ERROR_ACCESS_DENIED;
        break;
    }
    g->g_error_free(error);
    return fail_with_error(info, code);
}

// What only GIO can do: a D-Bus activation, a terminal application that
// needs a terminal emulator, an application that is no desktop file. A
// process that the caller keeps is its child to reap (through the handle's
// wait); one that it does not keep GLib starts through an intermediate
// process, so that nothing is left to reap.
BOOL launch_through_gio(SHELLEXECUTEINFOW *info, const gio_api *g, GAppInfo *app,
                        const std::string *uri, const std::string &directory) {
    bool keep = info->fMask & SEE_MASK_NOCLOSEPROCESS;
    child_setup_data setup = {directory.empty() ? nullptr : directory.c_str(),
                              !(info->fMask & SEE_MASK_NO_CONSOLE)};
    GList uris = {uri ? (gpointer)uri->c_str() : nullptr, nullptr, nullptr};
    GError *error = nullptr;
    int pid = -1;
    if (!g->g_desktop_app_info_launch_uris_as_manager(
            (GDesktopAppInfo *)app, uri ? &uris : nullptr, nullptr,
            keep ? G_SPAWN_DO_NOT_REAP_CHILD : (GSpawnFlags)0, child_setup, &setup, note_first_pid,
            &pid, &error))
        return fail_launch(info, g, error);
    // An application started by D-Bus activation is no child of ours and
    // has no pid to give: then there is no handle, which Windows allows too.
    if (keep && pid > 0)
        info->hProcess = process_handle(pid, !setup.new_session);
    info->hInstApp = (HINSTANCE)launched;
    return TRUE;
}

// ---------------------------------------------------------------- opening

// A document, directory or URL opens in the application that lpClass names
// or else in the default application of its type (x-scheme-handler/<scheme>
// for a URL).
//
// lpParameters are not passed: an Exec line says where the file goes and
// has no place for further arguments, so a document's parameters would have
// to be spliced into a command line they were never meant for.
BOOL open_with_application(SHELLEXECUTEINFOW *info, const gio_api *g, const shell_target &target,
                           const std::string &directory) {
    app_target given;
    std::string type;
    if (target.unix_path.empty()) {
        given.uri = target.url;
        type = "x-scheme-handler/" + target.scheme;
    } else {
        given.path = target.unix_path;
        gstring_ptr uri(g->g_filename_to_uri(target.unix_path.c_str(), nullptr, nullptr));
        if (uri)
            given.uri = uri.get();
        type = content_type_of(g, target.unix_path, target.mode, target.size, &target.head);
    }

    gobject_ptr<GAppInfo> app;
    bool has_class = (info->fMask & SEE_MASK_CLASSNAME) && info->lpClass && *info->lpClass;
    if (has_class)
        app.reset(class_application(g, info->lpClass));
    else if (!type.empty())
        app.reset(g->g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (!app) {
        if (has_class)
            vopa::debug_log(vopa::debug_warn, "shell", __func__,
                            "no application %s: no desktop file of that id, "
                            "or its program is not there\n",
                            vopa::unix_from_utf16(info->lpClass).c_str());
        else
            vopa::debug_log(
                vopa::debug_warn, "shell", __func__, "no default application for %s: %s\n",
                type.empty() ? "a file of no known type" : type.c_str(),
                target.unix_path.empty() ? target.url.c_str() : target.unix_path.c_str());
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }

    // An application takes what its Exec line has a field code for: files
    // (%f, %F), URLs (%u, %U), or neither, and then it starts with no
    // argument, as the Desktop Entry standard says. A URL is no file:
    // an application that takes only files cannot be given one, and
    // starting it without would report a success that opened nothing.
    bool takes_uris = g->g_app_info_supports_uris(app.get());
    bool takes_files = g->g_app_info_supports_files(app.get());
    if (target.unix_path.empty() && !takes_uris && takes_files) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s takes files, not URLs\n",
                        g->g_app_info_get_id(app.get()) ? g->g_app_info_get_id(app.get()) : "?");
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    const std::string *uri = takes_uris || takes_files ? &given.uri : nullptr;

    if (!g->g_type_check_instance_is_a((GTypeInstance *)app.get(),
                                       g->g_desktop_app_info_get_type()))
        return launch_through_gio(info, g, app.get(), uri, directory);
    GDesktopAppInfo *desktop = (GDesktopAppInfo *)app.get();
    gstring_ptr exec(g->g_desktop_app_info_get_string(desktop, "Exec"));
    bool terminal = g->g_desktop_app_info_get_boolean(desktop, "Terminal");
    bool in_terminal = terminal && has_terminal();
    if (!exec || g->g_desktop_app_info_get_boolean(desktop, "DBusActivatable") ||
        (terminal && !in_terminal))
        return launch_through_gio(info, g, app.get(), uri, directory);
    return launch_desktop_app(info, g, desktop, exec.get(), given, directory, in_terminal);
}

} // namespace

std::string vopa::content_type_of_file(const std::string &unix_path) {
    const gio_api *g = load_gio();
    struct stat st;
    if (!g || stat(unix_path.c_str(), &st) != 0)
        return {};
    return content_type_of(g, unix_path, st.st_mode, st.st_size, nullptr);
}

// Only the verb "open" (also a null or empty verb) is known, and "explore"
// for a directory, where it means the same. Of the mask bits, these need no
// work here: SEE_MASK_FLAG_NO_UI (this layer shows no dialogs in any case),
// SEE_MASK_NOASYNC (the launch is complete when the call returns). hwnd has
// no meaning without windows, and nShow has no effect on Linux.
extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SHELLEXECUTEINFOW *info = pExecInfo;
    info->hProcess = nullptr;

    // A registry class key and an item list name things this layer has none
    // of: it has no registry and makes no item lists.
    const ULONG class_key_bit = SEE_MASK_CLASSKEY & ~SEE_MASK_CLASSNAME;
    if (info->fMask & (class_key_bit | SEE_MASK_IDLIST))
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);

    std::u16string file = info->lpFile ? info->lpFile : u"";
    std::u16string directory = info->lpDirectory ? info->lpDirectory : u"";
    if (info->fMask & SEE_MASK_DOENVSUBST) {
        file = expand_environment(file);
        directory = expand_environment(directory);
    }
    if (file.empty())
        return fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);

    const gio_api *g = nullptr;
    shell_target target;
    if (size_t scheme_length = url_scheme_length(file)) {
        if (!(g = load_gio()))
            return fail(info, SE_ERR_DLLNOTFOUND, ERROR_DLL_NOT_FOUND);
        if (!find_url(info, g, file, scheme_length, target))
            return FALSE;
    } else if (!find_path(info, file, directory, target)) {
        return FALSE;
    }

    std::u16string_view verb = info->lpVerb ? info->lpVerb : u"";
    if (!verb.empty() && !vopa::equal_nocase(verb, u"open") &&
        !(target.is_directory && vopa::equal_nocase(verb, u"explore")))
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);

    bool has_class = (info->fMask & SEE_MASK_CLASSNAME) && info->lpClass && *info->lpClass;
    if (target.is_executable && !has_class)
        return run_program(info, target, directory);

    std::string unix_directory;
    if (!directory.empty()) {
        std::optional<std::string> path = vopa::unix_path_of_name(directory);
        struct stat st;
        if (!path || stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(info, SE_ERR_PNF, ERROR_DIRECTORY);
        unix_directory = std::move(*path);
    }
    if (!g && !(g = load_gio()))
        return fail(info, SE_ERR_DLLNOTFOUND, ERROR_DLL_NOT_FOUND);
    return open_with_application(info, g, target, unix_directory);
}
