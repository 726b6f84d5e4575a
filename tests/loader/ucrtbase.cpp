// A small ucrtbase.dll for the image, over the platform and the C library:
// the start-up calls that mingw-w64's start-up code makes, the printf
// family's common entry points with the Windows runtime's conversions
// (crt/format.h), the standard streams, and the string, heap and exit
// functions. Streams are binary: a line feed is written as it stands, as
// Unix text has it and as the native build writes it.
#include <windows.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loader/loader.h"
#include "ntdll/ntdll.h"

extern char **environ;

namespace loader {

namespace {

// ---------------------------------------------------------------- start-up state

std::u16string the_command_line;
int argc;
char16_t **wide_argv;
char **narrow_argv;
char16_t *wide_command_line;
char16_t **wide_environment;
char **narrow_environment;
int commode, fmode;
int app_type;
void *user_matherr, *invalid_parameter_handler;
int new_mode;

typedef void(WINDOWS_CALL *vfv)(void);
typedef int(WINDOWS_CALL *ifv)(void);
std::vector<vfv> atexit_functions, at_quick_exit_functions;

// A vector of strings as the runtime keeps one: pointers, a null, and the
// strings, all in one block that lives as long as the process.
template <typename Char> Char **string_vector(const std::vector<std::basic_string<Char>> &strings) {
    size_t units = 0;
    for (const auto &s : strings)
        units += s.size() + 1;
    void *block = malloc((strings.size() + 1) * sizeof(Char *) + units * sizeof(Char));
    if (!block)
        abort();
    Char **out = static_cast<Char **>(block);
    Char *next = reinterpret_cast<Char *>(out + strings.size() + 1);
    for (size_t i = 0; i < strings.size(); i++) {
        out[i] = next;
        memcpy(next, strings[i].c_str(), (strings[i].size() + 1) * sizeof(Char));
        next += strings[i].size() + 1;
    }
    out[strings.size()] = nullptr;
    return out;
}

// Windows' runtime splits its command line itself; mode 1 leaves the
// arguments as they are, mode 2 would expand wildcards, which this runtime
// does not do: an image built to expand them fails to start rather than
// get other arguments than on Windows.
constexpr int argv_unexpanded = 1;

int WINDOWS_CALL configure_wide_argv(int mode) {
    if (mode != argv_unexpanded)
        return mode == 0 ? 0 : EINVAL;
    std::vector<std::u16string> words = vopa::split_command_line(the_command_line, true);
    argc = int(words.size());
    wide_argv = string_vector(words);
    return 0;
}

// The narrow arguments are the wide ones in the layer's narrow encoding,
// the Unix bytes they came from.
int WINDOWS_CALL configure_narrow_argv(int mode) {
    if (mode != argv_unexpanded)
        return mode == 0 ? 0 : EINVAL;
    std::vector<std::string> words;
    for (const std::u16string &w : vopa::split_command_line(the_command_line, true))
        words.push_back(vopa::unix_from_utf16(w));
    argc = int(words.size());
    narrow_argv = string_vector(words);
    return 0;
}

// The process's environment, as UTF-16 (lossless, as the platform's own
// start-up converts it).
int WINDOWS_CALL initialize_wide_environment() {
    std::vector<std::u16string> strings;
    for (char **e = environ; e && *e; e++)
        strings.push_back(vopa::utf16_from_unix(*e));
    wide_environment = string_vector(strings);
    return 0;
}

int WINDOWS_CALL initialize_narrow_environment() {
    narrow_environment = environ;
    return 0;
}

int *WINDOWS_CALL p_argc() {
    return &argc;
}
char16_t ***WINDOWS_CALL p_wargv() {
    return &wide_argv;
}
char ***WINDOWS_CALL p_argv() {
    return &narrow_argv;
}
char16_t **WINDOWS_CALL p_wcmdln() {
    return &wide_command_line;
}
char16_t ***WINDOWS_CALL p_wenviron() {
    return &wide_environment;
}
char ***WINDOWS_CALL p_environ() {
    return &narrow_environment;
}
int *WINDOWS_CALL p_commode() {
    return &commode;
}
int *WINDOWS_CALL p_fmode() {
    return &fmode;
}

void WINDOWS_CALL set_app_type(int type) {
    app_type = type;
}

// Kept and returned as documented; nothing here raises a math error or an
// invalid parameter for them to see.
void WINDOWS_CALL setusermatherr(void *handler) {
    user_matherr = handler;
}
void *WINDOWS_CALL set_invalid_parameter_handler(void *handler) {
    return __atomic_exchange_n(&invalid_parameter_handler, handler, __ATOMIC_SEQ_CST);
}
// Whether malloc calls the new handler on failure: kept; the heap here has
// no new handler to call.
int WINDOWS_CALL set_new_mode(int mode) {
    int previous = new_mode;
    new_mode = mode;
    return previous;
}

// The static initialisers of the image, a table of functions with gaps.
void WINDOWS_CALL initterm(vfv *begin, vfv *end) {
    for (vfv *f = begin; f < end; f++)
        if (*f)
            (*f)();
}

// The same, where a nonzero result stops the run and is returned.
int WINDOWS_CALL initterm_e(ifv *begin, ifv *end) {
    for (ifv *f = begin; f < end; f++)
        if (*f)
            if (int r = (*f)())
                return r;
    return 0;
}

int WINDOWS_CALL crt_atexit(vfv function) {
    atexit_functions.push_back(function);
    return 0;
}

int WINDOWS_CALL crt_at_quick_exit(vfv function) {
    at_quick_exit_functions.push_back(function);
    return 0;
}

// Runs the registered functions, last first, each once.
void WINDOWS_CALL cexit() {
    while (!atexit_functions.empty()) {
        vfv f = atexit_functions.back();
        atexit_functions.pop_back();
        f();
    }
}

[[noreturn]] void WINDOWS_CALL runtime_exit(int code) {
    cexit();
    ExitProcess((UINT)code);
}

[[noreturn]] void WINDOWS_CALL runtime_abort() {
    abort();
}

// No structured exceptions are raised here (a fault is a signal): the
// image's handlers in its unwind data are never asked; if one were, it
// would pass the exception on.
int WINDOWS_CALL c_specific_handler(void *, void *, void *, void *) {
    const int exception_continue_search = 1;
    return exception_continue_search;
}

// ---------------------------------------------------------------- time zone

int daylight_flag;
int32_t timezone_seconds; // a long, 32 bits on Windows
char *timezone_names[2];

void WINDOWS_CALL runtime_tzset() {
    tzset();
    daylight_flag = daylight;
    timezone_seconds = int32_t(timezone);
    timezone_names[0] = tzname[0];
    timezone_names[1] = tzname[1];
}
int *WINDOWS_CALL p_daylight() {
    return &daylight_flag;
}
int32_t *WINDOWS_CALL p_timezone() {
    return &timezone_seconds;
}
char **WINDOWS_CALL p_tzname() {
    return timezone_names;
}

// ---------------------------------------------------------------- signals
//
// Windows' signal numbers, and the Linux signal each stands for; Ctrl+Break
// is Ctrl+\ here. A handler is called with the Windows number, and the
// signal's action is reset first, as the Windows runtime does.

struct signal_number {
    int windows, unix_signal;
};
constexpr signal_number signal_numbers[] = {
    {2, SIGINT},   {4, SIGILL},   {8, SIGFPE},   {11, SIGSEGV},
    {15, SIGTERM}, {21, SIGQUIT}, {22, SIGABRT}, {6, SIGABRT},
};

typedef void(WINDOWS_CALL *signal_handler)(int);
const signal_handler windows_sig_dfl = nullptr;
const signal_handler windows_sig_ign = (signal_handler)1;
const signal_handler windows_sig_err = (signal_handler)-1;
signal_handler image_handlers[65];
int windows_number_of[65];

void call_image_handler(int sig) {
    signal_handler h = image_handlers[sig];
    image_handlers[sig] = windows_sig_dfl;
    if (h)
        h(windows_number_of[sig]);
}

signal_handler WINDOWS_CALL runtime_signal(int windows_sig, signal_handler handler) {
    int sig = 0;
    for (const signal_number &n : signal_numbers)
        if (n.windows == windows_sig)
            sig = n.unix_signal;
    if (!sig) {
        errno = EINVAL;
        return windows_sig_err;
    }
    struct sigaction action = {}, old = {};
    if (handler == windows_sig_dfl)
        action.sa_handler = SIG_DFL;
    else if (handler == windows_sig_ign)
        action.sa_handler = SIG_IGN;
    else
        action.sa_handler = call_image_handler;
    action.sa_flags = SA_RESETHAND;
    signal_handler previous = image_handlers[sig];
    image_handlers[sig] = handler;
    windows_number_of[sig] = windows_sig;
    if (sigaction(sig, &action, &old) != 0)
        return windows_sig_err;
    if (old.sa_handler == SIG_IGN)
        return windows_sig_ign;
    return old.sa_handler == SIG_DFL ? windows_sig_dfl : previous;
}

// ---------------------------------------------------------------- streams

// The runtime's FILE is opaque to the image: here it is a descriptor.
struct runtime_file {
    int fd;
};
runtime_file standard_streams[3] = {{0}, {1}, {2}};

runtime_file *WINDOWS_CALL acrt_iob_func(unsigned index) {
    return index < 3 ? &standard_streams[index] : nullptr;
}

bool write_all(runtime_file *file, const char *bytes, size_t n) {
    while (n) {
        ssize_t done = write(file->fd, bytes, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        n -= size_t(done);
    }
    return true;
}

size_t WINDOWS_CALL runtime_fwrite(const void *data, size_t size, size_t count,
                                   runtime_file *file) {
    if (!file || !size || !count)
        return 0;
    const char *bytes = static_cast<const char *>(data);
    size_t items = 0;
    // Whole items, one at a time when they are large, so that the count
    // says how many went out.
    for (; items < count; items++)
        if (!write_all(file, bytes + items * size, size))
            break;
    return items;
}

// ---------------------------------------------------------------- the printf family
//
// The options are the runtime's: bit 0 keeps the legacy end of _vsnprintf
// (a text of exactly the buffer's size is not terminated), bit 1 asks for
// C99 snprintf's (always terminated, the full length returned), bit 2 for
// the legacy wide specifiers (%s wide in wide text). The locale argument
// is not used: the conversions are the C locale's.

constexpr uint64_t legacy_vsprintf_null_termination = 0x1;
constexpr uint64_t standard_snprintf_behavior = 0x2;
constexpr uint64_t legacy_wide_specifiers = 0x4;

// Ends a buffer formatted to length units (of which at most count were
// stored) and gives the result the options ask for.
template <typename Char>
int finish_buffer(uint64_t options, Char *buffer, size_t count, size_t length) {
    if (!buffer)
        return count == 0 ? (int)length : -1;
    if (length < count) {
        buffer[length] = 0;
        return (int)length;
    }
    if (options & standard_snprintf_behavior) {
        if (count)
            buffer[count - 1] = 0;
        return (int)length;
    }
    if (options & legacy_vsprintf_null_termination)
        return length == count ? (int)length : -1;
    if (count)
        buffer[count - 1] = 0;
    return -1;
}

template <typename Char>
int format_to_buffer(uint64_t options, Char *buffer, size_t count, const Char *format,
                     __builtin_ms_va_list args) {
    if (!format || (!buffer && count)) {
        errno = EINVAL;
        return -1;
    }
    windows_arguments source{args};
    vopa::format_sink<Char> out{buffer, buffer ? count : 0};
    vopa::format(out, format, source, options & legacy_wide_specifiers);
    return finish_buffer(options, buffer, count, out.written);
}

template <typename Char>
std::basic_string<Char> format_to_string(uint64_t options, const Char *format,
                                         __builtin_ms_va_list args) {
    windows_arguments measure{args};
    vopa::format_sink<Char> count{nullptr, 0};
    vopa::format(count, format, measure, options & legacy_wide_specifiers);
    std::basic_string<Char> text(count.written, Char(0));
    windows_arguments source{args};
    vopa::format_sink<Char> out{text.data(), text.size()};
    vopa::format(out, format, source, options & legacy_wide_specifiers);
    return text;
}

int WINDOWS_CALL stdio_common_vsprintf(uint64_t options, char *buffer, size_t count,
                                       const char *format, void *, __builtin_ms_va_list args) {
    return format_to_buffer(options, buffer, count, format, args);
}

int WINDOWS_CALL stdio_common_vswprintf(uint64_t options, char16_t *buffer, size_t count,
                                        const char16_t *format, void *, __builtin_ms_va_list args) {
    return format_to_buffer(options, buffer, count, format, args);
}

int WINDOWS_CALL stdio_common_vfprintf(uint64_t options, runtime_file *file, const char *format,
                                       void *, __builtin_ms_va_list args) {
    if (!file || !format)
        return -1;
    std::string text = format_to_string(options, format, args);
    return write_all(file, text.data(), text.size()) ? (int)text.size() : -1;
}

// Wide text goes out in the layer's narrow encoding, UTF-8; the result
// counts the wide characters, as the runtime counts them.
int WINDOWS_CALL stdio_common_vfwprintf(uint64_t options, runtime_file *file,
                                        const char16_t *format, void *, __builtin_ms_va_list args) {
    if (!file || !format)
        return -1;
    std::u16string text = format_to_string(options, format, args);
    std::string bytes = vopa::unix_from_utf16(text);
    return write_all(file, bytes.data(), bytes.size()) ? (int)text.size() : -1;
}

// ---------------------------------------------------------------- strings

char *WINDOWS_CALL runtime_strchr(const char *s, int c) {
    return const_cast<char *>(strchr(s, c));
}
char *WINDOWS_CALL runtime_strpbrk(const char *s, const char *accept) {
    return const_cast<char *>(strpbrk(s, accept));
}
char16_t *WINDOWS_CALL runtime_wcschr(const char16_t *s, char16_t c) {
    return const_cast<char16_t *>(wcschr(s, c));
}
char16_t *WINDOWS_CALL runtime_wcsrchr(const char16_t *s, char16_t c) {
    return const_cast<char16_t *>(wcsrchr(s, c));
}
char16_t *WINDOWS_CALL runtime_wcspbrk(const char16_t *s, const char16_t *accept) {
    return const_cast<char16_t *>(wcspbrk(s, accept));
}

#define C_LIBRARY(function)                                                                        \
    { #function, (void *)&windows_entry < &function> ::enter }
#define RUNTIME(name, function)                                                                    \
    { name, (void *)&function }

const export_entry ucrtbase[] = {
    // Start-up and exit.
    RUNTIME("_configure_narrow_argv", configure_narrow_argv),
    RUNTIME("_configure_wide_argv", configure_wide_argv),
    RUNTIME("_initialize_narrow_environment", initialize_narrow_environment),
    RUNTIME("_initialize_wide_environment", initialize_wide_environment),
    RUNTIME("__p___argc", p_argc),
    RUNTIME("__p___argv", p_argv),
    RUNTIME("__p___wargv", p_wargv),
    RUNTIME("__p__wcmdln", p_wcmdln),
    RUNTIME("__p__environ", p_environ),
    RUNTIME("__p__wenviron", p_wenviron),
    RUNTIME("__p__commode", p_commode),
    RUNTIME("__p__fmode", p_fmode),
    RUNTIME("_set_app_type", set_app_type),
    RUNTIME("__setusermatherr", setusermatherr),
    RUNTIME("_set_invalid_parameter_handler", set_invalid_parameter_handler),
    RUNTIME("_set_new_mode", set_new_mode),
    RUNTIME("_initterm", initterm),
    RUNTIME("_initterm_e", initterm_e),
    RUNTIME("_crt_atexit", crt_atexit),
    RUNTIME("_crt_at_quick_exit", crt_at_quick_exit),
    RUNTIME("_cexit", cexit),
    RUNTIME("exit", runtime_exit),
    RUNTIME("abort", runtime_abort),
    RUNTIME("__C_specific_handler", c_specific_handler),
    RUNTIME("signal", runtime_signal),
    RUNTIME("_tzset", runtime_tzset),
    RUNTIME("__daylight", p_daylight),
    RUNTIME("__timezone", p_timezone),
    RUNTIME("__tzname", p_tzname),
    // Streams and formatting.
    RUNTIME("__acrt_iob_func", acrt_iob_func),
    RUNTIME("fwrite", runtime_fwrite),
    RUNTIME("__stdio_common_vsprintf", stdio_common_vsprintf),
    RUNTIME("__stdio_common_vswprintf", stdio_common_vswprintf),
    RUNTIME("__stdio_common_vfprintf", stdio_common_vfprintf),
    RUNTIME("__stdio_common_vfwprintf", stdio_common_vfwprintf),
    // Heap, environment and strings: the C library's, and the platform's
    // UTF-16 string functions.
    C_LIBRARY(malloc),
    C_LIBRARY(calloc),
    C_LIBRARY(realloc),
    C_LIBRARY(free),
    C_LIBRARY(getenv),
    C_LIBRARY(memcmp),
    C_LIBRARY(memcpy),
    C_LIBRARY(memmove),
    C_LIBRARY(memset),
    C_LIBRARY(strcmp),
    C_LIBRARY(strlen),
    C_LIBRARY(strncmp),
    RUNTIME("strchr", runtime_strchr),
    RUNTIME("strpbrk", runtime_strpbrk),
    C_LIBRARY(_strdup),
    {"wcslen", (void *)&windows_entry<static_cast<size_t (*)(const WCHAR *)>(&wcslen)>::enter},
    {"wcscpy",
     (void *)&windows_entry<static_cast<WCHAR *(*)(WCHAR *, const WCHAR *)>(&wcscpy)>::enter},
    {"wcscmp",
     (void *)&windows_entry<static_cast<int (*)(const WCHAR *, const WCHAR *)>(&wcscmp)>::enter},
    {"_wcsdup", (void *)&windows_entry<static_cast<WCHAR *(*)(const WCHAR *)>(&_wcsdup)>::enter},
    RUNTIME("wcschr", runtime_wcschr),
    RUNTIME("wcsrchr", runtime_wcsrchr),
    RUNTIME("wcspbrk", runtime_wcspbrk),
};

#undef C_LIBRARY
#undef RUNTIME

} // namespace

void set_command_line(std::u16string line) {
    the_command_line = std::move(line);
    wide_command_line = the_command_line.data();
}

const std::u16string &command_line() {
    return the_command_line;
}

dll_exports ucrtbase_exports() {
    return {"ucrtbase.dll", ucrtbase, ucrtbase + sizeof ucrtbase / sizeof ucrtbase[0]};
}

} // namespace loader
