// ShellExecuteExW over the freedesktop associations (the shared MIME
// database, mimeapps.list, desktop files), which GIO answers questions of
// (gio.cpp). The application is started here, by CreateProcessW, so that
// it starts as any program does (desktop_exec.cpp); only what GIO alone
// can do goes through GIO's launcher.
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel32/collect.h"
#include "kernel32/image.h"
#include "ntdll/ntdll.h"
#include "shell32/desktop_exec.h"
#include "shell32/shell.h"

namespace {

using vopa::shell_fail;
using vopa::shell_fail_with_error;

// ---------------------------------------------------------------- names

// The length of the scheme of a URL ("scheme:..."), or 0 when the name is
// no URL. A scheme is a letter followed by letters, digits, '+', '-' and
// '.'; it must be two characters or more, since "C:" is a drive.
size_t url_scheme_length(std::u16string_view name) {
    if (name.empty() || !vopa::is_ascii_letter(name[0]))
        return 0;
    size_t i = 1;
    while (i < name.size() &&
           (vopa::is_ascii_letter(name[i]) || (name[i] >= u'0' && name[i] <= u'9') ||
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
        return vopa::shell_fail_errno(info, __func__, "stat", target.unix_path, errno);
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

// A name the layer cannot turn into a Unix path: GetLastError says why.
BOOL fail_name(SHELLEXECUTEINFOW *info, const char *function, std::u16string_view name) {
    DWORD error = GetLastError();
    vopa::debug_log(vopa::debug_warn, "shell", function, "%s: no Unix path for it (error %lu)\n",
                    vopa::unix_from_utf16(name).c_str(), (unsigned long)error);
    return shell_fail_with_error(info, error);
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
        return fail_name(info, __func__, file);
    target.unix_path = std::move(*unix_path);
    return find_file(info, target);
}

// A URL: "file:" URLs name local files and are taken as such; any other
// goes to the handler of its scheme.
BOOL find_url(SHELLEXECUTEINFOW *info, const std::u16string &file, size_t scheme_length,
              shell_target &target) {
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
    std::optional<std::string> path = vopa::path_of_file_url(url);
    if (DWORD failure = vopa::gio_failure())
        return shell_fail_with_error(info, failure);
    std::optional<std::u16string> dos_path;
    if (path)
        dos_path = vopa::dos_path_from_unix(*path);
    if (!dos_path) {
        if (path)
            vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s: on no drive\n",
                            path->c_str());
        return shell_fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }
    target.unix_path = std::move(*path);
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
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = (WORD)info->nShow;
    PROCESS_INFORMATION process = {};
    DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) ? 0 : CREATE_NEW_CONSOLE;
    vopa::start_guard guard;
    if (!vopa::set_up_guard(info, guard, startup, flags))
        return shell_fail_with_error(info, GetLastError());
    BOOL created = CreateProcessW(
        target.dos_path.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
    DWORD error = GetLastError();
    vopa::settle_guard(guard, created);
    if (!created) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "CreateProcessW %s: error %lu\n",
                        target.unix_path.c_str(), (unsigned long)error);
        return shell_fail_with_error(info, error);
    }
    if (process.hThread)
        CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = process.hProcess;
    else
        CloseHandle(process.hProcess);
    info->hInstApp = (HINSTANCE)vopa::shell_launched;
    return TRUE;
}

// ---------------------------------------------------------------- opening

// A request this layer has no way to carry out.
BOOL fail_refused(SHELLEXECUTEINFOW *info, const char *what, const char *detail) {
    vopa::debug_log(vopa::debug_warn, "shell", "ShellExecuteExW", "%s %s is not known here\n", what,
                    detail);
    return shell_fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
}

// lpDirectory that the application cannot be started in.
BOOL fail_directory(SHELLEXECUTEINFOW *info, const std::string &directory, const char *cause) {
    vopa::debug_log(vopa::debug_warn, "shell", "ShellExecuteExW", "lpDirectory %s: %s\n",
                    directory.c_str(), cause ? cause : "?");
    return shell_fail(info, SE_ERR_PNF, ERROR_DIRECTORY);
}

// The standard input and output are one terminal: the console that a
// terminal application can be given.
bool has_terminal() {
    struct stat in, out;
    return isatty(0) && isatty(1) && fstat(0, &in) == 0 && fstat(1, &out) == 0 &&
           in.st_rdev == out.st_rdev;
}

// A display that a graphical application can open: X11's or Wayland's. A
// variable set to nothing names none.
bool display_reachable() {
    for (const char16_t *name : {u"DISPLAY", u"WAYLAND_DISPLAY"}) {
        std::optional<std::u16string> value = vopa::environment_variable(name);
        if (value && !value->empty())
            return true;
    }
    return false;
}

// The application that opens the target: app, which lpClass named or which
// is the type's default, or a terminal application of the type in its place
// where app needs a display that is not there and this process has a
// terminal to give. The choice and its reason go to the trace channel.
vopa::desktop_entry choose_application(vopa::desktop_entry app, bool named,
                                       const std::string &type) {
    vopa::app_situation situation;
    situation.found = {app.id, app.terminal};
    situation.named = named;
    situation.display = display_reachable();
    situation.terminal = has_terminal();
    std::vector<vopa::app_candidate> candidates;
    if (vopa::looks_for_terminal_app(situation))
        candidates = vopa::type_applications(type);
    vopa::app_choice choice = vopa::choose_application(situation, candidates);
    const char *for_type = type.empty() ? "no known type" : type.c_str();
    if (choice.id == app.id) {
        vopa::debug_log(vopa::debug_trace, "shell", __func__, "%s for %s: %s\n", app.id.c_str(),
                        for_type, vopa::app_reason_text(choice.reason));
        return app;
    }
    std::optional<vopa::desktop_entry> instead =
        vopa::class_application(vopa::utf16_from_unix(choice.id));
    if (!instead) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__,
                        "%s, listed for %s, cannot be read again; %s opens it\n", choice.id.c_str(),
                        for_type, app.id.c_str());
        return app;
    }
    vopa::debug_log(vopa::debug_trace, "shell", __func__, "%s for %s, in place of %s: %s\n",
                    choice.id.c_str(), for_type, app.id.c_str(),
                    vopa::app_reason_text(choice.reason));
    return std::move(*instead);
}

// A document, directory or URL opens in the application that lpClass names
// or else in the default application of its type (x-scheme-handler/<scheme>
// for a URL), which, with no display, may give way to a terminal
// application of the type.
//
// lpParameters are not passed: an Exec line says where the file goes and
// has no place for further arguments, so a document's parameters would have
// to be spliced into a command line they were never meant for.
BOOL open_with_application(SHELLEXECUTEINFOW *info, const shell_target &target,
                           const std::string &directory) {
    vopa::exec_target given;
    std::string type;
    std::optional<vopa::desktop_entry> app;
    bool has_class = (info->fMask & SEE_MASK_CLASSNAME) && info->lpClass && *info->lpClass;
    if (target.unix_path.empty()) {
        given.uri = target.url;
        type = "x-scheme-handler/" + target.scheme;
        if (has_class)
            app = vopa::class_application(info->lpClass);
        else
            app = vopa::default_application(type);
    } else if (has_class) {
        given.path = target.unix_path;
        given.uri = vopa::file_uri_of(target.unix_path);
        type = vopa::content_type_of(target.unix_path, target.mode, target.size, &target.head);
        app = vopa::class_application(info->lpClass);
    } else {
        // The URI, the type and the default in one question.
        vopa::document_answers answers =
            vopa::document_application(target.unix_path, target.mode, target.size, &target.head);
        given.path = target.unix_path;
        given.uri = std::move(answers.uri);
        type = std::move(answers.type);
        app = std::move(answers.app);
    }
    // Looked at after the first questions, not before them, which would
    // cost a round trip: the helper may not have been made, may have died
    // on the way, or GIO may not load (the answers are then empty).
    if (DWORD failure = vopa::gio_failure())
        return shell_fail_with_error(info, failure);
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
        return shell_fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    app = choose_application(std::move(*app), has_class, type);

    // A URL is no file: an application that takes only files cannot be
    // given one, and starting it without would report a success that
    // opened nothing.
    bool takes_uris = vopa::exec_takes_uris(app->exec);
    bool takes_files = vopa::exec_takes_files(app->exec);
    if (target.unix_path.empty() && !takes_uris && takes_files) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "%s takes files, not URLs\n",
                        app->id.c_str());
        return shell_fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    bool in_terminal = app->terminal && has_terminal();
    // Without a terminal of its own a terminal application needs a terminal
    // program, which GIO's launcher puts in front of it; none there is the
    // program that is missing.
    if (app->terminal && !in_terminal && !vopa::has_terminal_program()) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__,
                        "%s needs a terminal, and there is no terminal program along PATH "
                        "(tried %s)\n",
                        app->id.c_str(), vopa::terminal_programs_tried().c_str());
        return shell_fail_with_error(info, ERROR_FILE_NOT_FOUND);
    }
    if (!app->has_exec || app->dbus_activatable || (app->terminal && !in_terminal))
        return vopa::launch_through_gio(info, *app, &given.uri, directory);
    return vopa::launch_desktop_app(info, *app, &given, directory, in_terminal);
}

} // namespace

static BOOL guard_failed(const char *call) {
    DWORD error = GetLastError();
    vopa::debug_log(vopa::debug_warn, "shell", "set_up_guard", "%s: error %lu\n", call,
                    (unsigned long)error);
    SetLastError(error);
    return FALSE;
}

BOOL vopa::set_up_guard(SHELLEXECUTEINFOW *info, start_guard &guard, STARTUPINFOEXW &startup,
                        DWORD &flags) {
    if (!(info->fMask & SEE_MASK_NOCLOSEPROCESS))
        return TRUE;
    guard.job = CreateJobObjectA(nullptr, nullptr);
    if (!guard.job)
        return guard_failed("CreateJobObjectA");
    // What the application starts breaks away, as from the wait's own job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    guard.attributes.resize(size);
    auto *list = (LPPROC_THREAD_ATTRIBUTE_LIST)guard.attributes.data();
    if (!SetInformationJobObject(guard.job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        return guard_failed("SetInformationJobObject");
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &guard.job,
                                   sizeof guard.job, nullptr, nullptr))
        return guard_failed("UpdateProcThreadAttribute");
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    return TRUE;
}

void vopa::settle_guard(start_guard &guard, BOOL created) {
    if (!guard.job)
        return;
    // The jobs of the kept processes are never closed: closing one would
    // end its process. (Made on first use: a program start pays nothing.)
    static std::vector<HANDLE> guard_jobs;
    if (created)
        guard_jobs.push_back(guard.job);
    else
        CloseHandle(guard.job);
    guard.job = nullptr;
}

// The children of the current call that nobody waits for: the helper and
// the application, at most.
static DWORD call_children[4];
static size_t call_child_count;

void vopa::collect_after_call(DWORD pid) {
    if (call_child_count == std::size(call_children))
        collect_when_ended(pid);
    else
        call_children[call_child_count++] = pid;
}

BOOL vopa::shell_fail(SHELLEXECUTEINFOW *info, UINT_PTR code, DWORD error) {
    info->hInstApp = (HINSTANCE)code;
    SetLastError(error);
    return FALSE;
}

// The hInstApp code that goes with a Win32 error: ShellExecute's SE_ERR_
// values, and the old WinExec code ERROR_BAD_FORMAT for an image that
// cannot run.
static UINT_PTR se_code_from_error(DWORD error) {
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
    // No SE_ERR_ code has its number, which its own error code may take.
    case ERROR_TOO_MANY_OPEN_FILES:
        return ERROR_TOO_MANY_OPEN_FILES;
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

BOOL vopa::shell_fail_with_error(SHELLEXECUTEINFOW *info, DWORD error) {
    return shell_fail(info, se_code_from_error(error), error);
}

BOOL vopa::shell_fail_errno(SHELLEXECUTEINFOW *info, const char *function, const char *call,
                            const std::string &path, int err) {
    debug_log(debug_warn, "shell", function, "%s %s: %s\n", call, path.c_str(),
              strerrorname_np(err) ? strerrorname_np(err) : "unknown errno");
    return shell_fail_with_error(info, win32_error_for_path(err, path));
}

namespace {

// Only the verb "open" (also a null or empty verb) is known, and "explore"
// for a directory, where it means the same. Of the mask bits, these need no
// work here: SEE_MASK_FLAG_NO_UI (this layer shows no dialogs in any case),
// SEE_MASK_NOASYNC (the launch is complete when the call returns). hwnd has
// no meaning without windows, and nShow has no effect on Linux.
BOOL shell_execute(SHELLEXECUTEINFOW *info) {
    info->hProcess = nullptr;

    // A registry class key and an item list name things this layer has none
    // of: it has no registry and makes no item lists.
    const ULONG class_key_bit = SEE_MASK_CLASSKEY & ~SEE_MASK_CLASSNAME;
    if (info->fMask & (class_key_bit | SEE_MASK_IDLIST))
        return fail_refused(info, "a registry class key or an item list", "");

    std::u16string file = info->lpFile ? info->lpFile : u"";
    std::u16string directory = info->lpDirectory ? info->lpDirectory : u"";
    if (info->fMask & SEE_MASK_DOENVSUBST) {
        file = expand_environment(file);
        directory = expand_environment(directory);
    }
    if (file.empty()) {
        vopa::debug_log(vopa::debug_warn, "shell", __func__, "no lpFile\n");
        return shell_fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }

    shell_target target;
    if (size_t scheme_length = url_scheme_length(file)) {
        if (DWORD failure = vopa::gio_failure())
            return shell_fail_with_error(info, failure);
        if (!find_url(info, file, scheme_length, target))
            return FALSE;
    } else if (!find_path(info, file, directory, target)) {
        return FALSE;
    }

    std::u16string_view verb = info->lpVerb ? info->lpVerb : u"";
    if (!verb.empty() && !vopa::equal_nocase(verb, u"open") &&
        !(target.is_directory && vopa::equal_nocase(verb, u"explore")))
        return fail_refused(info, "the verb", vopa::unix_from_utf16(verb).c_str());

    bool has_class = (info->fMask & SEE_MASK_CLASSNAME) && info->lpClass && *info->lpClass;
    if (target.is_executable && !has_class)
        return run_program(info, target, directory);

    std::string unix_directory;
    if (!directory.empty()) {
        std::optional<std::string> path = vopa::unix_path_of_name(directory);
        if (!path)
            return fail_directory(info, vopa::unix_from_utf16(directory), "no Unix path for it");
        struct stat st;
        if (stat(path->c_str(), &st) != 0)
            return fail_directory(info, *path, strerrorname_np(errno));
        if (!S_ISDIR(st.st_mode))
            return fail_directory(info, *path, "no directory");
        unix_directory = std::move(*path);
    }
    return open_with_application(info, target, unix_directory);
}

} // namespace

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL done = shell_execute(pExecInfo);
    DWORD error = GetLastError();
    vopa::end_gio_questions();
    // The helper first: it ends at once, where the application may run on.
    vopa::collect_when_ended(call_children, call_child_count);
    call_child_count = 0;
    SetLastError(error);
    return done;
}
