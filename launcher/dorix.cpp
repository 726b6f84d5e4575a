// dorix: start a program, or open a document in the program associated with
// its type.
//
//   dorix [options] program_filename [...]
//   dorix [options] document_filename
//
// wmain, at the bottom, runs the stages once and in order: the options, the
// parameter string, the resolution of the target (a Unix path translated, or
// the program search), and the launch. Every path through it ends the
// process. Strings the program makes are never freed and handles stay open:
// the process ends first.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "debug/debug.h"

#define IDS_USAGE 101
#define IDS_EXEC_FAILED 103
#define IDS_UNIX_NAME_FAILED 104

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// The launch settings: what ShellExecuteExW takes, followed by what only
// the direct launch through CreateProcessW uses.
struct launch_settings : SHELLEXECUTEINFOW {
    WCHAR *title;
    DWORD creation_flags;
    WORD machine;
    BOOL inherit_handles;
};

static launch_settings opts;

// ---------------------------------------------------------------- console messages

// Writes to the standard output: to the console when it is one, else in the
// OEM code page, as the console would show it.
static void output(const WCHAR *text) {
    if (!text[0])
        return;
    DWORD n = (DWORD)wcslen(text);
    DWORD written;
    if (WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, NULL))
        return;
    int size = WideCharToMultiByte(GetOEMCP(), 0, text, (int)n, NULL, 0, NULL, NULL);
    if (size <= 0)
        return;
    char *buffer = (char *)malloc((size_t)size);
    if (!buffer)
        return;
    WideCharToMultiByte(GetOEMCP(), 0, text, (int)n, buffer, size, NULL, NULL);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, (DWORD)size, &written, NULL);
    free(buffer);
}

// Prints the system text of an error code, with arg for its inserts, and
// ends the process.
[[noreturn]] static void fatal_error(DWORD error, const WCHAR *arg) {
    // The layer's texts name only %1, but a system text may name any insert
    // up to %99: every one of them finds the name, and none reads past the
    // array.
    DWORD_PTR args[99];
    for (size_t i = 0; i < ARRAY_SIZE(args); i++)
        args[i] = (DWORD_PTR)arg;
    WCHAR *text = NULL;
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       NULL, error, 0, (LPWSTR)&text, 0, (va_list *)args)) {
        output(text);
        LocalFree(text);
        output(TEXT("\n"));
    } else {
        ERR("FormatMessage failed\n");
    }
    ExitProcess(1);
}

// Prints string id of the program's own module, or nothing when it cannot
// be loaded (FALSE). The message is the caller's, and so is the diagnostic.
static BOOL print_string(UINT id, const char *caller) {
    WCHAR message[2048];
    message[0] = 0;
    BOOL loaded = LoadStringW(GetModuleHandleW(NULL), id, message, ARRAY_SIZE(message)) != 0;
    if (!loaded)
        ERR_AS(caller, "LoadString failed, error %ld\n", (long)GetLastError());
    output(message);
    return loaded;
}

[[noreturn]] static void fatal_string_error(UINT id, DWORD error, const WCHAR *arg) {
    print_string(id, __func__);
    output(TEXT(": "));
    fatal_error(error, arg);
}

[[noreturn]] static void fatal_string(UINT id) {
    print_string(id, __func__);
    ExitProcess(1);
}

[[noreturn]] static void usage(void) {
    fatal_string(IDS_USAGE);
}

// ---------------------------------------------------------------- options

// Option words match whole and without regard to case.
static BOOL is_word(const WCHAR *arg, const WCHAR *word) {
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, word, -1) == CSTR_EQUAL;
}

// An option that takes the next argument as its value: on a match, index
// moves on to the value, which must exist.
static int is_option_with_arg(WCHAR **argv, int &index, const WCHAR *option) {
    if (!is_word(argv[index], option))
        return 0;
    index++;
    if (argv[index])
        return 1;
    ERR("missing argument for %s\n", vopa_dbgstr_wn(option));
    usage();
}

// The second character alone tells /d and /i: bit 0x20 cleared makes the
// lower-case letter upper case and leaves the upper-case one.
static BOOL second_char_is(const WCHAR *arg, WCHAR upper) {
    return (WCHAR)(arg[1] & ~0x20) == upper;
}

// A copy of arg without its double quotes; arg holds at least one, so its
// length holds the result and the terminator.
static WCHAR *copy_title(const WCHAR *arg) {
    WCHAR *title = (WCHAR *)malloc(wcslen(arg) * sizeof(WCHAR));
    if (!title)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, arg);
    WCHAR *p = title;
    for (; *arg; arg++)
        if (*arg != '"')
            *p++ = *arg;
    *p = 0;
    return title;
}

// A directory in double quotes is used without them; the argument itself
// stays as it is.
static const WCHAR *unquote_directory(const WCHAR *value) {
    size_t n = wcslen(value);
    if (value[0] != '"' || n < 2 || value[n - 1] != '"')
        return value;
    WCHAR *copy = (WCHAR *)malloc((n - 1) * sizeof(WCHAR));
    if (!copy)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, value);
    memcpy(copy, value + 1, (n - 2) * sizeof(WCHAR));
    copy[n - 2] = 0;
    return copy;
}

static WORD machine_of(const WCHAR *arch) {
    if (is_word(arch, TEXT("x86")))
        return IMAGE_FILE_MACHINE_I386;
    if (is_word(arch, TEXT("amd64")))
        return IMAGE_FILE_MACHINE_AMD64;
    if (is_word(arch, TEXT("arm")))
        return IMAGE_FILE_MACHINE_ARMNT;
    if (is_word(arch, TEXT("arm64")))
        return IMAGE_FILE_MACHINE_ARM64;
    usage();
}

// GNU commands answer --help and --version as their first argument, and
// Linux users and tools such as help2man ask for them: no program is named
// so. They match as typed, case and all, as GNU options do; /? keeps its
// own meaning, the usage with a usage error's exit status.
static void answer_help_or_version(const WCHAR *arg) {
    if (!wcscmp(arg, TEXT("--help")))
        ExitProcess(print_string(IDS_USAGE, __func__) ? 0 : 1);
    if (!wcscmp(arg, TEXT("--version"))) {
        output(TEXT("dorix ") TEXT(DORIX_VERSION) TEXT("\n"));
        ExitProcess(0);
    }
}

// Reads the options into opts and finds the target. The first argument that
// is no option is the target; what follows it is the program's.
static void parse_command_line(int argc, WCHAR **argv, const WCHAR **target, int *param_index,
                               int *unix_mode, int *progid_open) {
    *unix_mode = 0;
    *progid_open = 0;
    if (argc > 1)
        answer_help_or_version(argv[1]);
    for (int i = 1; i < argc; i++) {
        WCHAR *a = argv[i];
        if (a[0] == '"' && !opts.title) {
            opts.title = copy_title(a);
        } else if (a[0] != '/') {
            *target = a;
            *param_index = i + 1;
            return;
        } else if (second_char_is(a, 'D')) {
            const WCHAR *value = a + 2;
            if (!value[0]) {
                if (!argv[i + 1]) {
                    ERR("you must specify a directory path for the /d option\n");
                    usage();
                }
                value = argv[++i];
            }
            opts.lpDirectory = unquote_directory(value);
        } else if (is_word(a, TEXT("/b"))) {
            opts.creation_flags &= ~CREATE_NEW_CONSOLE;
        } else if (second_char_is(a, 'I')) {
            TRACE("/i is ignored\n");
        } else if (is_word(a, TEXT("/min"))) {
            opts.nShow = SW_SHOWMINIMIZED;
        } else if (is_word(a, TEXT("/max"))) {
            opts.nShow = SW_SHOWMAXIMIZED;
        } else if (is_word(a, TEXT("/low"))) {
            opts.creation_flags |= IDLE_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/normal"))) {
            opts.creation_flags |= NORMAL_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/high"))) {
            opts.creation_flags |= HIGH_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/realtime"))) {
            opts.creation_flags |= REALTIME_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/abovenormal"))) {
            opts.creation_flags |= ABOVE_NORMAL_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/belownormal"))) {
            opts.creation_flags |= BELOW_NORMAL_PRIORITY_CLASS;
        } else if (is_word(a, TEXT("/separate"))) {
            opts.creation_flags |= CREATE_SEPARATE_WOW_VDM;
        } else if (is_word(a, TEXT("/shared"))) {
            opts.creation_flags |= CREATE_SHARED_WOW_VDM;
        } else if (is_word(a, TEXT("/w")) || is_word(a, TEXT("/wait"))) {
            opts.fMask |= SEE_MASK_NOCLOSEPROCESS;
        } else if (is_word(a, TEXT("/?"))) {
            usage();
        } else if (is_option_with_arg(argv, i, TEXT("/node"))) {
            TRACE("/node is ignored\n");
        } else if (is_option_with_arg(argv, i, TEXT("/affinity"))) {
            TRACE("/affinity is ignored\n");
        } else if (is_option_with_arg(argv, i, TEXT("/machine"))) {
            opts.machine = machine_of(argv[i]);
        } else if (is_option_with_arg(argv, i, TEXT("/unix"))) {
            *target = argv[i];
            *param_index = i + 1;
            *unix_mode = 1;
            return;
        } else if (is_word(a, TEXT("/exec"))) {
            opts.fMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
            opts.creation_flags = 0;
            opts.inherit_handles = TRUE;
            if (argv[i + 1]) {
                *target = argv[i + 1];
                *param_index = i + 2;
            } else {
                *target = TEXT("cmd.exe");
                *param_index = argc;
            }
            return;
        } else if (is_option_with_arg(argv, i, TEXT("/progIDOpen"))) {
            opts.lpClass = argv[i];
            opts.fMask |= SEE_MASK_CLASSNAME;
            *progid_open = 1;
            if (!argv[i + 1])
                usage();
            *target = argv[i + 1];
            *param_index = i + 2;
            return;
        } else {
            ERR("Unknown option '%s'\n", vopa_dbgstr_wn(a));
            usage();
        }
    }
    *target = TEXT("cmd.exe");
    *param_index = argc;
}

// ---------------------------------------------------------------- parameter string

// Quotes the arguments again into one command-line string that the Windows
// runtime splits back into the same arguments. Null when the buffer cannot
// be had.
static WCHAR *build_parameters(WCHAR **args) {
    // An argument of length L takes at most 2L + 2 characters and a
    // separator; the last separator becomes the terminator.
    size_t size = 1;
    for (WCHAR **a = args; *a; a++)
        size += 2 * wcslen(*a) + 3;
    WCHAR *buffer = (WCHAR *)malloc(size * sizeof(WCHAR));
    if (!buffer)
        return NULL;

    WCHAR *p = buffer;
    for (WCHAR **a = args; *a; a++) {
        const WCHAR *arg = *a;
        BOOL quoted = !arg[0] || wcschr(arg, ' ') || wcschr(arg, '\t');
        if (!quoted && !wcschr(arg, '"')) {
            wcscpy(p, arg);
            p += wcslen(arg);
        } else {
            // Backslashes double only where a quote follows them: before an
            // escaped quote, and before the closing quote.
            size_t backslashes = 0;
            if (quoted)
                *p++ = '"';
            for (const WCHAR *c = arg; *c; c++) {
                if (*c == '\\') {
                    backslashes++;
                } else if (*c == '"') {
                    for (size_t k = 0; k <= backslashes; k++)
                        *p++ = '\\';
                    backslashes = 0;
                } else {
                    backslashes = 0;
                }
                *p++ = *c;
            }
            if (quoted) {
                for (size_t k = 0; k < backslashes; k++)
                    *p++ = '\\';
                *p++ = '"';
            }
        }
        *p++ = ' ';
    }
    if (p > buffer)
        p--;
    *p = 0;
    return buffer;
}

// ---------------------------------------------------------------- program search

// Whether a failed look at a candidate says that it is not there. Any other
// failure (lack of memory, a device error, access denied) is a candidate
// found whose attributes could not be read: that failure is reported as
// itself, never as a missing file.
static BOOL is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME ||
           error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_DIRECTORY ||
           error == ERROR_CANT_RESOLVE_FILENAME;
}

// Tries one directory of the search: the name as typed when it has an
// extension, then, if "name.*" finds anything, the name with each
// extension. TRUE with candidate holding the hit. A candidate that does not
// fit MAX_PATH makes the directory a miss; one that "name.*" found but that
// cannot be looked at ends the run with message 103 and the cause.
static BOOL search_directory(const WCHAR *directory, const WCHAR *file_name, BOOL has_extension,
                             const WCHAR *extensions, WCHAR *candidate) {
    DWORD n = GetFullPathNameW(directory, MAX_PATH, candidate, NULL);
    if (n == 0 || n >= MAX_PATH)
        return FALSE;
    if (candidate[n - 1] != '\\')
        candidate[n++] = '\\';
    size_t name_length = wcslen(file_name);
    if (n + name_length >= MAX_PATH)
        return FALSE;
    memcpy(candidate + n, file_name, (name_length + 1) * sizeof(WCHAR));
    size_t base = n + name_length;

    if (has_extension && GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES)
        return TRUE;

    if (base + 2 >= MAX_PATH)
        return FALSE;
    WIN32_FIND_DATAW find_data;
    wcscpy(candidate + base, TEXT(".*"));
    HANDLE find = FindFirstFileW(candidate, &find_data);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(find);

    // Every piece between ';', the empty ones and the last one included.
    const WCHAR *piece = extensions;
    for (;;) {
        const WCHAR *end = wcschr(piece, ';');
        size_t length = end ? (size_t)(end - piece) : wcslen(piece);
        if (base + length >= MAX_PATH)
            return FALSE;
        memcpy(candidate + base, piece, length * sizeof(WCHAR));
        candidate[base + length] = 0;
        if (GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES)
            return TRUE;
        DWORD error = GetLastError();
        if (!is_missing(error))
            fatal_string_error(IDS_EXEC_FAILED, error, candidate);
        if (!end)
            return FALSE;
        piece = end + 1;
    }
}

// A hit of the search: TRUE with a new copy of the candidate in *result.
static BOOL search_hit(const WCHAR *name, const WCHAR *candidate, WCHAR **result) {
    WCHAR *copy = _wcsdup(candidate);
    if (!copy)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, name);
    *result = copy;
    return TRUE;
}

// Looks for the file a target names: a bare name in the current directory
// and then along PATH, a name with a path in its own directory, each tried
// with the extensions of PATHEXT. TRUE with a new copy of the full path.
static BOOL search_path(const WCHAR *name, WCHAR **result) {
    WCHAR search_path[8192];
    WCHAR extensions[8192];
    WCHAR file_name[MAX_PATH];
    WCHAR element[MAX_PATH];
    WCHAR candidate[MAX_PATH];
    BOOL has_extension;
    const BOOL has_path = wcspbrk(name, TEXT("/\\:")) != NULL;

    if (has_path) {
        // The name's own directory is the whole search path.
        DWORD n = GetFullPathNameW(name, ARRAY_SIZE(search_path), search_path, NULL);
        if (n == 0 || n >= ARRAY_SIZE(search_path))
            return FALSE;
        WCHAR *backslash = wcsrchr(search_path, '\\');
        if (!backslash || wcslen(backslash + 1) >= ARRAY_SIZE(file_name))
            return FALSE;
        has_extension = wcschr(backslash + 1, '.') != NULL;
        wcscpy(file_name, backslash + 1);
        backslash[1] = 0;
    } else {
        // The current directory always comes first.
        memcpy(search_path, TEXT(".;"), 2 * sizeof(WCHAR));
        DWORD n = GetEnvironmentVariableW(TEXT("PATH"), search_path + 2, 8190);
        if (n == 0 || n > 8189)
            wcscpy(search_path, TEXT("."));
        if (wcslen(name) > 259)
            return FALSE;
        has_extension = wcschr(name, '.') != NULL;
        wcscpy(file_name, name);
    }

    DWORD n = GetEnvironmentVariableW(TEXT("PATHEXT"), extensions, ARRAY_SIZE(extensions));
    if (n == 0 || n > 8191)
        wcscpy(extensions, TEXT(".bat;.com;.cmd;.exe"));

    TRACE("Searching in '%s' for '%s'\n", vopa_dbgstr_wn(search_path), vopa_dbgstr_wn(file_name));

    // The directory of a name with a path is the one that name gives, ';'
    // and quotes included: split as a list, it would lead to files other
    // than the one its full path names.
    if (has_path) {
        if (search_directory(search_path, file_name, has_extension, extensions, candidate))
            return search_hit(name, candidate, result);
        return FALSE;
    }

    const WCHAR *next = search_path;
    for (;;) {
        // An element ends at a ';' outside double quotes.
        const WCHAR *start = next, *end = next;
        BOOL in_quotes = FALSE;
        for (; *end && (*end != ';' || in_quotes); end++)
            if (*end == '"')
                in_quotes = !in_quotes;
        size_t length = (size_t)(end - start);
        next = end + 1;

        // Quotes at either end go; quotes inside stay. An element that does
        // not fit, or names no directory, is a miss.
        if (length < ARRAY_SIZE(element)) {
            memcpy(element, start, length * sizeof(WCHAR));
            element[length] = 0;
            WCHAR *directory = element;
            if (length && element[length - 1] == '"')
                element[--length] = 0;
            if (directory[0] == '"')
                directory++;
            if (directory[0] &&
                search_directory(directory, file_name, has_extension, extensions, candidate))
                return search_hit(name, candidate, result);
        }
        if (!*end)
            return FALSE;
    }
}

// ---------------------------------------------------------------- Unix path translation

// The layer opens "\\?\unix" followed by an absolute Unix path, and names
// the open file by its Windows path: that path is the file to launch, and
// its folder the working directory unless /d gave one.
static void translate_unix_path(const WCHAR *target) {
    DWORD size = (DWORD)wcslen(target) + 9;
    WCHAR *name = (WCHAR *)malloc(size * sizeof(WCHAR));
    if (!name)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, target);
    wcscpy(name, TEXT("\\\\?\\unix"));
    wcscpy(name + 8, target);

    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE)
        fatal_string(IDS_UNIX_NAME_FAILED);

    DWORD length = GetFinalPathNameByHandleW(file, name, size, 0);
    // An answer that did not fit reports the size it needs: ask again with
    // that much room, so that the name is always the file's Windows path.
    for (int tries = 0; length > size && tries < 4; tries++) {
        size = length;
        name = (WCHAR *)malloc(size * sizeof(WCHAR));
        if (!name)
            fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, target);
        name[0] = 0;
        length = GetFinalPathNameByHandleW(file, name, size, 0);
    }
    CloseHandle(file);

    // "\\?\D:\..." is used as "D:\...". Any other answer, or none, names no
    // file that a Windows program could be given: the name has no
    // translation, as when the file cannot be opened.
    if (length <= 6 || length > size || name[0] != '\\' || name[1] != '\\' || name[2] != '?' ||
        name[3] != '\\' || name[5] != ':' || name[6] != '\\')
        fatal_string(IDS_UNIX_NAME_FAILED);
    WCHAR *file_name = name + 4;
    opts.lpFile = file_name;

    if (!opts.lpDirectory) {
        // The folder that holds the file. A drive's root keeps its
        // backslash: "D:" alone would be the drive's current directory.
        const WCHAR *backslash = wcsrchr(file_name, '\\');
        size_t n = (size_t)(backslash - file_name);
        if (n == 2)
            n = 3;
        WCHAR *directory = (WCHAR *)malloc((n + 1) * sizeof(WCHAR));
        if (!directory)
            fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, target);
        memcpy(directory, file_name, n * sizeof(WCHAR));
        directory[n] = 0;
        opts.lpDirectory = directory;
    }
    // The shell may show its own error boxes for a file the user named.
    opts.fMask &= ~SEE_MASK_FLAG_NO_UI;
}

// ---------------------------------------------------------------- launch and wait

static int format_command_line(WCHAR *buffer, size_t size, const WCHAR *file,
                               const WCHAR *parameters) {
    return swprintf(buffer, size, TEXT("\"%s\" %s"), file, parameters);
}

// mingw's headers name the job list only for Windows 10 and later.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000d
#endif

// The kill-on-close job of a wait: the child dies with dorix, however dorix
// ends, and what the child starts breaks away. in_wait_job: the child was
// created inside it.
static HANDLE wait_job;
static BOOL in_wait_job;

// A job that kills its processes when its last handle closes, or null with
// the last error set.
static HANDLE create_kill_on_close_job(void) {
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (!job)
        return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        DWORD error = GetLastError();
        CloseHandle(job);
        SetLastError(error);
        return NULL;
    }
    return job;
}

// Starts an executable image as a new process with the settings of opts.
// A child that will be waited for is created inside its job, so that it is
// guarded from its first instruction: dorix killed between the start and an
// assignment would leave it running.
static void launch_directly(void) {
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof(startup));
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);

    BOOL waits = (opts.fMask & SEE_MASK_NOCLOSEPROCESS) != 0;
    if (waits) {
        // A wait without its guard is never started.
        wait_job = create_kill_on_close_job();
        if (!wait_job) {
            DWORD error = GetLastError();
            fatal_string_error(IDS_EXEC_FAILED, error, opts.lpFile);
        }
    }
    DWORD attributes = (opts.machine ? 1 : 0) + (waits ? 1 : 0);
    if (attributes) {
        SIZE_T size = 1024;
        LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);
        if (!list)
            fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, opts.lpFile);
        InitializeProcThreadAttributeList(list, attributes, 0, &size);
        if (opts.machine)
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &opts.machine,
                                      sizeof(opts.machine), NULL, NULL);
        // A system without job lists (before Windows 10) assigns the child
        // after its start instead.
        if (waits)
            in_wait_job = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                    &wait_job, sizeof(wait_job), NULL, NULL);
        startup.lpAttributeList = list;
        opts.creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    }

    // No parameter string (its buffer could not be had) is an empty one.
    const WCHAR *parameters = opts.lpParameters ? opts.lpParameters : TEXT("");
    size_t size = wcslen(opts.lpFile) + wcslen(parameters) + 4;
    WCHAR *command_line = (WCHAR *)malloc(size * sizeof(WCHAR));
    if (!command_line)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, opts.lpFile);
    format_command_line(command_line, size, opts.lpFile, parameters);

    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = (WORD)opts.nShow;
    startup.StartupInfo.lpTitle = opts.title;

    PROCESS_INFORMATION info;
    if (!CreateProcessW(opts.lpFile, command_line, NULL, NULL, opts.inherit_handles,
                        opts.creation_flags, NULL, opts.lpDirectory, &startup.StartupInfo, &info)) {
        DWORD error = GetLastError();
        fatal_string_error(IDS_EXEC_FAILED, error, opts.lpFile);
    }
    opts.hProcess = info.hProcess;
}

// The Win32 error that a shell result code stands for. The SE_ERR_ codes
// come from before Win32 and some of them share their numbers with Win32
// errors of another meaning (SE_ERR_NOASSOC, 31, is ERROR_GEN_FAILURE's
// number), so the message would name the wrong cause. The codes for a
// missing file or path, denied access and lack of memory are the Win32
// errors' own numbers; any other code is left as it is.
static DWORD error_of_shell_code(DWORD code) {
    switch (code) {
    case SE_ERR_SHARE:
        return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
        return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
        return ERROR_DLL_NOT_FOUND;
    default:
        return code;
    }
}

// Hands the file to the shell's "open"; when that fails, tries the name with
// each extension of PATHEXT appended.
static void launch_through_shell(void) {
    if (ShellExecuteExW(&opts))
        return;

    const WCHAR *first_name = opts.lpFile;
    DWORD error = error_of_shell_code((DWORD)(ULONG_PTR)opts.hInstApp);
    DWORD size = GetEnvironmentVariableW(TEXT("PATHEXT"), NULL, 0);
    if (!size)
        fatal_string_error(IDS_EXEC_FAILED, error, first_name);
    WCHAR *pathext = (WCHAR *)malloc(size * sizeof(WCHAR));
    if (!pathext)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, first_name);
    pathext[0] = 0;
    GetEnvironmentVariableW(TEXT("PATHEXT"), pathext, size);

    size_t name_length = wcslen(first_name);
    WCHAR *candidate = (WCHAR *)malloc((name_length + size) * sizeof(WCHAR));
    if (!candidate)
        fatal_string_error(IDS_EXEC_FAILED, ERROR_OUTOFMEMORY, first_name);
    memcpy(candidate, first_name, name_length * sizeof(WCHAR));
    opts.lpFile = candidate;

    // Every non-empty element in order, the one after the last ';' included.
    for (const WCHAR *p = pathext;;) {
        const WCHAR *end = wcschr(p, ';');
        size_t length = end ? (size_t)(end - p) : wcslen(p);
        if (length) {
            memcpy(candidate + name_length, p, length * sizeof(WCHAR));
            candidate[name_length + length] = 0;
            if (ShellExecuteExW(&opts))
                return;
        }
        if (!end)
            break;
        p = end + 1;
    }
    fatal_string_error(IDS_EXEC_FAILED, error, first_name);
}

// Exits at once, or waits for the child inside a job that ends it should
// dorix end first, and exits with its exit code.
[[noreturn]] static void finish_launch(void) {
    // Without a process to wait for (the shell may start none), the launch
    // has succeeded and there is nothing more to do.
    if (!(opts.fMask & SEE_MASK_NOCLOSEPROCESS) || !opts.hProcess)
        ExitProcess(0);

    // Only now, so that the child does not inherit the ignored Ctrl+C.
    SetConsoleCtrlHandler(NULL, TRUE);
    // The shell's process joins its job after its start.
    if (!wait_job)
        wait_job = create_kill_on_close_job();
    if (!in_wait_job)
        AssignProcessToJobObject(wait_job, opts.hProcess);
    // A wait that fails ends the run with the cause, and the job ends the
    // child with it: no exit code that the child did not give.
    if (WaitForSingleObject(opts.hProcess, INFINITE) == WAIT_FAILED)
        fatal_string_error(IDS_EXEC_FAILED, GetLastError(), opts.lpFile);
    DWORD code = 1;
    if (!GetExitCodeProcess(opts.hProcess, &code))
        fatal_string_error(IDS_EXEC_FAILED, GetLastError(), opts.lpFile);
    ExitProcess(code);
}

[[noreturn]] static void launch(const WCHAR *target, BOOL translated) {
    if (!translated) {
        WCHAR *full_path;
        opts.lpFile = search_path(target, &full_path) ? full_path : target;
    }
    DWORD binary_type;
    if (GetBinaryTypeW(opts.lpFile, &binary_type))
        launch_directly();
    else
        launch_through_shell();
    finish_launch();
}

int wmain(int argc, WCHAR **argv, WCHAR **envp) {
    (void)envp;
    opts.cbSize = sizeof(SHELLEXECUTEINFOW);
    opts.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    opts.lpVerb = TEXT("open");
    opts.nShow = SW_SHOWNORMAL;
    opts.creation_flags = CREATE_NEW_CONSOLE;
    opts.inherit_handles = FALSE;

    const WCHAR *target;
    int param_index, unix_mode, progid_open;
    parse_command_line(argc, argv, &target, &param_index, &unix_mode, &progid_open);
    opts.lpParameters = build_parameters(argv + param_index);

    BOOL translated = FALSE;
    if ((unix_mode || progid_open) && target[0] == '/') {
        translate_unix_path(target);
        translated = TRUE;
    }
    launch(target, translated);
}
