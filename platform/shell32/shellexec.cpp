// ShellExecuteExW over the freedesktop associations (the shared MIME
// database, mimeapps.list, desktop files), read through GIO.
//
// GIO is opened with dlopen on the first call that needs it, never linked:
// starting a program pays nothing for it, and a system without GLib can
// still run programs, only not open documents.
#include <windows.h>
#include <shellapi.h>

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
// This glibc's <sys/pidfd.h> lacks the C linkage guards of its other headers.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

namespace {

// ---------------------------------------------------------------- GIO
//
// The few GLib and GIO types used here, as GLib's documentation defines
// them. The objects stay opaque.

typedef int gboolean;
typedef size_t GType;
typedef uint32_t GQuark;
struct GFile;
struct GFileInfo;
struct GAppInfo;
struct GAppLaunchContext;
struct GError {
    GQuark domain;
    int code;
    char *message;
};
struct GList {
    void *data;
    GList *next;
    GList *prev;
};
struct GLogField {
    const char *key;
    const void *value;
    ssize_t length;
};
typedef void (*GSpawnChildSetupFunc)(void *user_data);
typedef void (*GDesktopAppLaunchCallback)(GAppInfo *appinfo, int pid, void *user_data);
typedef int (*GLogWriterFunc)(int log_level, const GLogField *fields, size_t n_fields,
                              void *user_data);

constexpr int G_SPAWN_DO_NOT_REAP_CHILD = 1 << 1;
constexpr int G_FILE_QUERY_INFO_NONE = 0;
constexpr int G_LOG_FLAG_FATAL = 1 << 1;
constexpr int G_LOG_LEVEL_ERROR = 1 << 2;
constexpr int G_LOG_WRITER_HANDLED = 1;

// GSpawnError codes.
constexpr int G_SPAWN_ERROR_ACCES = 3;
constexpr int G_SPAWN_ERROR_PERM = 4;
constexpr int G_SPAWN_ERROR_NOEXEC = 6;
constexpr int G_SPAWN_ERROR_NOENT = 8;
constexpr int G_SPAWN_ERROR_NOMEM = 9;
constexpr int G_SPAWN_ERROR_NOTDIR = 10;
constexpr int G_SPAWN_ERROR_LIBBAD = 18;

struct gio_api {
    GFile *(*g_file_new_for_path)(const char *path);
    GFile *(*g_file_new_for_uri)(const char *uri);
    char *(*g_file_get_uri)(GFile *file);
    char *(*g_file_get_path)(GFile *file);
    GFileInfo *(*g_file_query_info)(GFile *file, const char *attributes, int flags,
                                    void *cancellable, GError **error);
    const char *(*g_file_info_get_content_type)(GFileInfo *info);
    char *(*g_content_type_guess)(const char *filename, const unsigned char *data, size_t data_size,
                                  gboolean *result_uncertain);
    gboolean (*g_content_type_is_unknown)(const char *type);
    GAppInfo *(*g_app_info_get_default_for_type)(const char *content_type,
                                                 gboolean must_support_uris);
    GAppInfo *(*g_desktop_app_info_new)(const char *desktop_id);
    gboolean (*g_app_info_supports_uris)(GAppInfo *appinfo);
    gboolean (*g_app_info_supports_files)(GAppInfo *appinfo);
    gboolean (*g_desktop_app_info_launch_uris_as_manager)(
        GAppInfo *appinfo, GList *uris, GAppLaunchContext *launch_context, int spawn_flags,
        GSpawnChildSetupFunc user_setup, void *user_setup_data,
        GDesktopAppLaunchCallback pid_callback, void *pid_callback_data, GError **error);
    GQuark (*g_spawn_error_quark)();
    void (*g_object_unref)(void *object);
    void (*g_free)(void *mem);
    void (*g_error_free)(GError *error);
    void (*g_log_set_writer_func)(GLogWriterFunc func, void *user_data,
                                  void (*user_data_free)(void *));
    int (*g_log_writer_default)(int log_level, const GLogField *fields, size_t n_fields,
                                void *user_data);
};

gio_api gio;

template <class F> bool resolve(void *library, const char *name, F &function) {
    void *address = dlsym(library, name);
    function = reinterpret_cast<F>(address);
    return address != nullptr;
}

// GIO was loaded for the layer's own use, so what it has to say (warnings
// about desktop files, the missing session bus) concerns the layer, not the
// program: none of it goes to the program's standard error. Only a fatal
// message gets through, since GLib aborts right after it.
int quiet_log_writer(int log_level, const GLogField *fields, size_t n_fields, void *user_data) {
    if (log_level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR))
        return gio.g_log_writer_default(log_level, fields, n_fields, user_data);
    return G_LOG_WRITER_HANDLED;
}

bool open_gio() {
    void *library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
#define RESOLVE(name) resolve(library, #name, gio.name)
    // GLib's own functions are found through GIO, which depends on it.
    bool found =
        RESOLVE(g_file_new_for_path) && RESOLVE(g_file_new_for_uri) && RESOLVE(g_file_get_uri) &&
        RESOLVE(g_file_get_path) && RESOLVE(g_file_query_info) &&
        RESOLVE(g_file_info_get_content_type) && RESOLVE(g_content_type_guess) &&
        RESOLVE(g_content_type_is_unknown) && RESOLVE(g_app_info_get_default_for_type) &&
        RESOLVE(g_desktop_app_info_new) && RESOLVE(g_app_info_supports_uris) &&
        RESOLVE(g_app_info_supports_files) && RESOLVE(g_desktop_app_info_launch_uris_as_manager) &&
        RESOLVE(g_spawn_error_quark) && RESOLVE(g_object_unref) && RESOLVE(g_free) &&
        RESOLVE(g_error_free) && RESOLVE(g_log_set_writer_func) && RESOLVE(g_log_writer_default);
#undef RESOLVE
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
template <class T> using gobject_ptr = std::unique_ptr<T, gobject_unref>;
using gstring_ptr = std::unique_ptr<char, gfree>;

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

// What lpFile names, once found.
struct shell_target {
    std::string unix_path; // a file or directory, or empty for a URL
    std::u16string dos_path;
    bool is_directory = false;
    bool is_executable = false;
    std::string url; // a URL of any scheme but "file"
    std::string scheme;
};

// stat() of the target, or the failure as ShellExecute reports it (a file
// missing from an existing directory is SE_ERR_FNF, a missing directory on
// the way SE_ERR_PNF).
BOOL find_file(SHELLEXECUTEINFOW *info, shell_target &target) {
    struct stat st;
    if (stat(target.unix_path.c_str(), &st) != 0)
        return fail_with_error(info, vopa::win32_error_for_path(errno, target.unix_path));
    target.is_directory = S_ISDIR(st.st_mode);
    if (!target.is_directory) {
        // On Windows ShellExecute runs programs; here a program is what the
        // kernel executes, which GetBinaryTypeW tells. The execute bit alone
        // makes no program: files from FAT, NTFS and SMB mounts and from
        // archives often carry it, and such a text or PDF file still opens
        // in its application, as a file manager opens it.
        DWORD type;
        target.is_executable = GetBinaryTypeW(target.dos_path.c_str(), &type);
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
    gobject_ptr<GFile> gfile(g->g_file_new_for_uri(url.c_str()));
    gstring_ptr path(g->g_file_get_path(gfile.get()));
    std::optional<std::u16string> dos_path;
    if (path)
        dos_path = vopa::dos_path_from_unix(path.get());
    // A file URL of another host names nothing this machine can open.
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
    return g->g_desktop_app_info_new(name.c_str());
}

// The content type of a local file: by its name and contents, as GIO reads
// them; by its name alone when the file cannot be read.
std::string content_type(const gio_api *g, GFile *file, const std::string &path) {
    GError *error = nullptr;
    gobject_ptr<GFileInfo> file_info(g->g_file_query_info(file, "standard::content-type",
                                                          G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (error)
        g->g_error_free(error);
    if (file_info) {
        if (const char *type = g->g_file_info_get_content_type(file_info.get()))
            return type;
    }
    gstring_ptr guess(g->g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
    return guess ? guess.get() : "";
}

struct child_setup_data {
    const char *directory; // null: this process's directory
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

void note_first_pid(GAppInfo *, int pid, void *user_data) {
    int *first = (int *)user_data;
    if (*first < 0)
        *first = pid;
}

HANDLE process_handle(int pid) {
    auto process = std::make_unique<vopa::process_object>();
    process->pid = pid;
    process->pidfd = pidfd_open(pid, 0);
    return vopa::new_handle(std::move(process));
}

// A launch that GIO refused: a program that cannot be started maps as its
// exec error would; anything else (an Exec line that does not parse, a
// failed D-Bus activation) means the association is unusable.
BOOL fail_launch(SHELLEXECUTEINFOW *info, const gio_api *g, GError *error) {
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

// A document, directory or URL opens in the application that lpClass names
// or else in the default application of its type (x-scheme-handler/<scheme>
// for a URL). The application gets the file's URI, which GIO hands on as
// its desktop file's Exec line asks (%f as a path, %u as a URI).
//
// lpParameters are not passed: an Exec line says where the file goes and
// has no place for further arguments, so a document's parameters would have
// to be spliced into a command line they were never meant for.
BOOL open_with_application(SHELLEXECUTEINFOW *info, const gio_api *g, const shell_target &target,
                           const std::string &directory) {
    std::string uri, type;
    if (target.unix_path.empty()) {
        uri = target.url;
        type = "x-scheme-handler/" + target.scheme;
    } else {
        gobject_ptr<GFile> file(g->g_file_new_for_path(target.unix_path.c_str()));
        gstring_ptr file_uri(g->g_file_get_uri(file.get()));
        uri = file_uri.get();
        type = content_type(g, file.get(), target.unix_path);
    }

    gobject_ptr<GAppInfo> app;
    if ((info->fMask & SEE_MASK_CLASSNAME) && info->lpClass && *info->lpClass)
        app.reset(class_application(g, info->lpClass));
    else if (!type.empty())
        app.reset(g->g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (!app)
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);

    // An application takes what its Exec line has a field code for: files
    // (%f, %F), URLs (%u, %U), or neither, and then it starts with no
    // argument, as the Desktop Entry Specification says. A URL is no file:
    // an application that takes only files cannot be given one, and
    // starting it without would report a success that opened nothing.
    bool takes_uris = g->g_app_info_supports_uris(app.get());
    bool takes_files = g->g_app_info_supports_files(app.get());
    if (target.unix_path.empty() && !takes_uris && takes_files)
        return fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);

    // A process that the caller keeps is its child to reap (through the
    // handle's wait); one that it does not keep GLib starts through an
    // intermediate process, so that nothing is left to reap.
    bool keep = info->fMask & SEE_MASK_NOCLOSEPROCESS;
    child_setup_data setup = {directory.empty() ? nullptr : directory.c_str(),
                              !(info->fMask & SEE_MASK_NO_CONSOLE)};
    GList uris = {uri.data(), nullptr, nullptr};
    GError *error = nullptr;
    int pid = -1;
    if (!g->g_desktop_app_info_launch_uris_as_manager(
            app.get(), takes_uris || takes_files ? &uris : nullptr, nullptr,
            keep ? G_SPAWN_DO_NOT_REAP_CHILD : 0, child_setup, &setup, note_first_pid, &pid,
            &error))
        return fail_launch(info, g, error);
    // An application started by D-Bus activation is no child of ours and
    // has no pid to give: then there is no handle, which Windows allows too.
    if (keep && pid > 0)
        info->hProcess = process_handle(pid);
    info->hInstApp = (HINSTANCE)launched;
    return TRUE;
}

} // namespace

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
