// A desktop file's Exec line and the start of its application.
//
// The expansion keeps GLib's conventions (gdesktopappinfo.c), so that an
// application gets from dorix what GIO's launcher would give it: each
// field code is replaced in the line's text by its value in single quotes,
// then the line is split as a shell splits it; %u and %U give a local
// file's path unless the URI holds a fragment or the application says
// X-GIO-NoFuse; "if there is no macro default to %f".
#include <windows.h>
#include <shellapi.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel32/collect.h"
#include "kernel32/create_process.h"
#include "ntdll/ntdll.h"
#include "shell32/desktop_exec.h"
#include "shell32/shell.h"

namespace {

using vopa::exec_target;

// What one of the codes that take a target gives for it: %f the local path,
// %d its directory, %n its name (the last two deprecated, still kept by
// GLib), %u the URI; nothing for a path the URI has none of.
std::optional<std::string> target_value(char code, const exec_target &target) {
    if (code == 'u' || code == 'U')
        return target.uri;
    if (target.path.empty())
        return std::nullopt;
    if (code == 'f' || code == 'F')
        return target.path;
    size_t slash = target.path.find_last_of('/');
    if (code == 'd' || code == 'D') {
        if (slash == std::string::npos)
            return std::string(".");
        return slash == 0 ? std::string("/") : target.path.substr(0, slash);
    }
    return target.path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// One field code into line. consumed: whether the target has been taken by
// an earlier code (the one target goes to the first code that takes one).
void expand_code(char code, const vopa::desktop_entry &app, const exec_target *target,
                 bool &consumed, std::string &line) {
    switch (code) {
    case 'f':
    case 'F':
    case 'u':
    case 'U':
    case 'd':
    case 'D':
    case 'n':
    case 'N': {
        if (!target || consumed)
            return;
        consumed = true;
        char as = code;
        // %u as %f: the path serves where the application would otherwise
        // be handed a local file's URI, which a FUSE mount gives GIO for
        // other URIs (and there is none of that here: only local files).
        bool as_path = !app.no_fuse && (code == 'u' || code == 'U');
        if (as_path && target->uri.find('#') == std::string::npos)
            as = code == 'u' ? 'f' : 'F';
        std::optional<std::string> value = target_value(as, *target);
        if (!value && as != code)
            value = target_value(code, *target);
        if (value)
            line += vopa::shell_quote(*value);
        return;
    }
    case 'i':
        if (!app.icon.empty())
            line += "--icon " + vopa::shell_quote(app.icon);
        return;
    case 'c':
        if (!app.name.empty())
            line += vopa::shell_quote(app.name);
        return;
    case 'k':
        if (!app.filename.empty())
            line += vopa::shell_quote(app.filename);
        return;
    case '%':
        line += '%';
        return;
    default: // %m and unknown codes stand for nothing
        return;
    }
}

} // namespace

std::string vopa::shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::optional<std::vector<std::string>> vopa::split_shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\n')) {
            // A comment runs to the end of its line (GLib starts one after
            // a blank or a line feed only, not after a tab).
            while (i + 1 < line.size() && line[i + 1] != '\n')
                i++;
        } else if (c == '\\') {
            if (++i == line.size())
                return std::nullopt;
            if (line[i] != '\n') {
                word += line[i];
                in_word = true;
            }
        } else if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == line.npos)
                return std::nullopt;
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
        } else if (c == '"') {
            in_word = true;
            for (i++;; i++) {
                if (i == line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
                    if (line[++i] != '\n')
                        word += line[i];
                } else {
                    word += line[i];
                }
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    if (words.empty())
        return std::nullopt;
    return words;
}

std::optional<std::vector<std::string>> vopa::expand_exec_line(const desktop_entry &app,
                                                               const exec_target *target) {
    std::string line;
    bool consumed = false;
    const std::string &exec = app.exec;
    for (size_t i = 0; i < exec.size(); i++) {
        if (exec[i] == '%' && i + 1 < exec.size())
            expand_code(exec[++i], app, target, consumed, line);
        else
            line += exec[i];
    }
    // If there is no macro default to %f.
    if (target && !consumed) {
        line += ' ';
        expand_code('f', app, target, consumed, line);
    }
    return split_shell_words(line);
}

bool vopa::exec_takes_uris(const std::string &exec) {
    return exec.find("%u") != exec.npos || exec.find("%U") != exec.npos;
}

bool vopa::exec_takes_files(const std::string &exec) {
    return exec.find("%f") != exec.npos || exec.find("%F") != exec.npos;
}

namespace {

bool is_executable_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program of argv[0] as the launch finds it: a name with a '/' as it
// stands (relative to the working directory the application gets), any
// other along PATH, whose empty elements are the working directory, as
// GLib's spawn searches it; nothing when none is there.
std::optional<std::string> find_program(const std::string &name, const std::string &directory) {
    if (name.empty())
        return std::nullopt;
    std::string base = directory;
    if (base.empty()) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return std::nullopt;
        base = cwd;
    }
    if (name.find('/') != name.npos) {
        std::string path = name[0] == '/' ? name : base + "/" + name;
        return is_executable_file(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    std::optional<std::u16string> path_variable = vopa::environment_variable(u"PATH");
    // The layer's environment holds PATH in its Windows form.
    std::string search = path_variable ? vopa::unix_path_list_from_dos(*path_variable)
                                       : std::string("/bin:/usr/bin:.");
    for (size_t start = 0;;) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == search.npos ? search.npos : end - start);
        std::string path = (dir.empty()     ? base
                            : dir[0] == '/' ? dir
                                            : base + "/" + dir) +
                           "/" + name;
        if (is_executable_file(path))
            return path;
        if (end == search.npos)
            return std::nullopt;
        start = end + 1;
    }
}

// The terminal programs that GLib tries for a Terminal=true application,
// in its order.
const char *const terminal_programs[] = {
    "gnome-terminal", "mate-terminal", "xfce4-terminal", "kgx",    "tilix", "konsole",
    "nxterm",         "color-xterm",   "rxvt",           "dtterm", "xterm",
};

// This process's environment, with what GIO's launcher tells the
// application: the desktop file it was launched by.
std::vector<std::string> launch_environment(const vopa::desktop_entry &app) {
    const std::string_view file_variable = "GIO_LAUNCHED_DESKTOP_FILE=";
    const std::string_view pid_variable = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::vector<std::string> environment = vopa::unix_environment();
    std::erase_if(environment, [&](const std::string &entry) {
        return entry.starts_with(file_variable) || entry.starts_with(pid_variable);
    });
    if (!app.filename.empty())
        environment.push_back(std::string(file_variable) + app.filename);
    return environment;
}

} // namespace

bool vopa::has_terminal_program() {
    for (const char *name : terminal_programs)
        if (find_program(name, ""))
            return true;
    return false;
}

std::string vopa::terminal_programs_tried() {
    std::string names;
    for (const char *name : terminal_programs)
        names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

// The application starts as any program does, through CreateProcessW: its
// arguments byte for byte, its working directory lpDirectory or else the
// desktop file's Path, a session of its own unless SEE_MASK_NO_CONSOLE,
// exec errors reported.
//
// A terminal application runs in this process's terminal, which is its
// console. Without SEE_MASK_NOCLOSEPROCESS nobody would wait for it, and
// it would fight the caller's shell for the terminal, so the call returns
// when it ends, as system() does.
BOOL vopa::launch_desktop_app(SHELLEXECUTEINFOW *info, const desktop_entry &app,
                              const exec_target *target, const std::string &directory,
                              bool in_terminal) {
    std::optional<std::vector<std::string>> args = expand_exec_line(app, target);
    if (!args) {
        debug_log(debug_warn, "shell", __func__, "%s: the Exec line \"%s\" does not split\n",
                  app.id.c_str(), app.exec.c_str());
        return shell_fail(info, SE_ERR_ASSOCINCOMPLETE, ERROR_NO_ASSOCIATION);
    }
    const std::string &app_directory = directory.empty() ? app.path : directory;
    std::optional<std::u16string> dos_directory;
    if (!app_directory.empty()) {
        dos_directory = dos_path_from_unix(app_directory);
        struct stat st;
        if (!dos_directory || stat(app_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            debug_log(debug_warn, "shell", __func__, "%s: no directory %s\n", app.id.c_str(),
                      app_directory.c_str());
            return shell_fail(info, SE_ERR_PNF, ERROR_DIRECTORY);
        }
    }
    std::optional<std::string> program = find_program((*args)[0], app_directory);
    std::optional<std::u16string> image;
    if (program)
        image = dos_path_from_unix(*program);
    if (!image) {
        debug_log(debug_warn, "shell", __func__, "%s: no program %s along PATH\n", app.id.c_str(),
                  (*args)[0].c_str());
        return shell_fail_with_error(info, ERROR_FILE_NOT_FOUND);
    }

    std::u16string command_line = u"\"" + *image + u"\"";
    for (size_t i = 1; i < args->size(); i++)
        append_quoted_argument(command_line, utf16_from_unix((*args)[i]));

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = (WORD)info->nShow;
    PROCESS_INFORMATION process = {};
    DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) || in_terminal ? 0 : CREATE_NEW_CONSOLE;
    start_guard guard;
    if (!set_up_guard(info, guard, startup, flags))
        return shell_fail_with_error(info, GetLastError());
    std::vector<std::string> environment = launch_environment(app);
    // argv[0] as the Exec line writes it, as GIO's launcher leaves it, and
    // the application's own pid beside its desktop file.
    process_naming naming;
    naming.argv0 = (*args)[0].c_str();
    if (!app.filename.empty())
        naming.pid_variable = "GIO_LAUNCHED_DESKTOP_FILE_PID";
    naming.unix_environment = &environment;
    BOOL created = create_process_named(naming, image->c_str(), command_line.data(), FALSE, flags,
                                        nullptr, dos_directory ? dos_directory->c_str() : nullptr,
                                        &startup.StartupInfo, &process);
    DWORD error = GetLastError();
    settle_guard(guard, created);
    // GIO has answered all there was to ask: the helper goes now that the
    // application has started, before any wait for the application. Ended
    // before the start, its end (GLib's exit, the release of its file
    // monitors) competed with the start for a processor.
    end_gio_questions();
    if (!created) {
        debug_log(debug_warn, "shell", __func__, "%s: CreateProcessW %s: error %lu\n",
                  app.id.c_str(), program->c_str(), (unsigned long)error);
        return shell_fail_with_error(info, error);
    }
    CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process.hProcess;
    } else if (in_terminal) {
        wait_in_foreground(process.hProcess);
    } else {
        collect_after_call(process.dwProcessId);
        CloseHandle(process.hProcess);
    }
    info->hInstApp = (HINSTANCE)shell_launched;
    return TRUE;
}
