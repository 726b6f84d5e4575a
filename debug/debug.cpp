// Debug channels. Every diagnostic passes through four services: the
// channel flags, the line header, the output and the string ring. Each is
// bound at its first call to the platform's own, exported by ntdll.dll under
// the same name, or else to the built-in form here, which reads its settings
// from VOPADEBUG and writes to the standard error stream.
#include "debug/debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

debug_channel __vopa_dbch_dorix = {0xff, "dorix"};
debug_channel __vopa_dbch_timestamp = {0xff, "timestamp"};
debug_channel __vopa_dbch_pid = {0xff, "pid"};

namespace {

const char *const debug_classes[] = {"fixme", "err", "warn", "trace"};
const char hex[] = "0123456789abcdef";

// Settings of the built-in flags service: entries sorted by name in strcmp
// order, and the flags of every channel without one. -1 entries: VOPADEBUG
// has not been read yet.
debug_channel *debug_options;
int nb_debug_options = -1;
int options_size;
unsigned char default_flags = (1 << __VOPA_DBCL_FIXME) | (1 << __VOPA_DBCL_ERR);

// The string ring keeps the 32 latest strings alive.
char *list[32];
unsigned int pos;
// The thread whose last output did not end its line, or 0.
DWORD partial_line_tid;

typedef unsigned char (*get_channel_flags_func)(debug_channel *);
typedef int (*header_func)(int, debug_channel *, const char *);
typedef int (*output_func)(const char *);
typedef const char *(*strdup_func)(const char *);

get_channel_flags_func p__vopa_dbg_get_channel_flags;
header_func p__vopa_dbg_header;
output_func p__vopa_dbg_output;
strdup_func p__vopa_dbg_strdup;

// The service behind pointer: bound once, to ntdll's export of that name
// or to the built-in. Looking the export up must not change what the
// caller's thread reports as its last error.
template <class F> F bound(F *pointer, const char *name, F builtin) {
    F service = *pointer;
    if (service)
        return service;
    DWORD error = GetLastError();
    HMODULE ntdll = GetModuleHandleW(TEXT("ntdll.dll"));
    service = ntdll ? (F)(void *)GetProcAddress(ntdll, name) : NULL;
    if (!service)
        service = builtin;
    (void)__atomic_exchange_n(pointer, service, __ATOMIC_SEQ_CST);
    SetLastError(error);
    return service;
}

// ---------------------------------------------------------------- settings

// The entry of that name, or -1 with *insert_at where it belongs.
int find_option(const char *name, int *insert_at) {
    int lo = 0, hi = nb_debug_options - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, debug_options[mid].name);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    *insert_at = lo;
    return -1;
}

// One item of VOPADEBUG: [class]+name, [class]-name or name, where name may
// be "all".
void parse_debug_item(char *item) {
    unsigned char set = 0xff, clear = 0;
    const char *name = item;
    char *sign = strpbrk(item, "+-");
    if (sign) {
        unsigned char bits = 0xff;
        if (sign != item) {
            size_t n = (size_t)(sign - item);
            int cls = -1;
            for (int i = 0; i < 4; i++)
                if (strlen(debug_classes[i]) == n && !memcmp(debug_classes[i], item, n))
                    cls = i;
            if (cls < 0)
                return;
            bits = (unsigned char)(1 << cls);
        }
        set = *sign == '+' ? bits : 0;
        clear = *sign == '-' ? bits : 0;
        name = sign + 1;
    }
    if (!*name)
        return;
    if (!strcmp(name, "all")) {
        default_flags = (unsigned char)((default_flags & ~clear) | set);
        return;
    }
    size_t length = strlen(name);
    if (length >= sizeof(debug_options->name))
        return;

    int insert_at;
    int found = find_option(name, &insert_at);
    if (found >= 0) {
        debug_options[found].flags = (unsigned char)((debug_options[found].flags & ~clear) | set);
        return;
    }
    if (nb_debug_options == options_size) {
        // When the heap cannot grow the table, the item is dropped and the
        // entries made so far stay as they are.
        int size = options_size ? options_size * 2 : 16;
        void *block = debug_options
                          ? HeapReAlloc(GetProcessHeap(), 0, debug_options,
                                        (SIZE_T)size * sizeof(debug_channel))
                          : HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size * sizeof(debug_channel));
        if (!block)
            return;
        debug_options = (debug_channel *)block;
        options_size = size;
    }
    memmove(&debug_options[insert_at + 1], &debug_options[insert_at],
            (size_t)(nb_debug_options - insert_at) * sizeof(debug_channel));
    memcpy(debug_options[insert_at].name, name, length + 1);
    debug_options[insert_at].flags = (unsigned char)((default_flags & ~clear) | set);
    nb_debug_options++;
}

void parse_debug_options(void) {
    const char *value = getenv("VOPADEBUG");
    nb_debug_options = 0;
    if (!value)
        return;
    char *copy = _strdup(value);
    if (!copy)
        return;
    for (char *item = copy, *next; item; item = next) {
        next = strchr(item, ',');
        if (next)
            *next++ = 0;
        if (*item)
            parse_debug_item(item);
    }
    free(copy);
}

// ---------------------------------------------------------------- built-in services

unsigned char fallback__vopa_dbg_get_channel_flags(debug_channel *channel) {
    if (nb_debug_options == -1)
        parse_debug_options();
    int insert_at;
    int found = find_option(channel->name, &insert_at);
    if (found >= 0)
        return debug_options[found].flags;
    // A channel without an entry keeps the default in its own record, so
    // that its statements decide by their byte test alone.
    if (channel->flags & 0x80)
        channel->flags = default_flags;
    return default_flags;
}

// Formats one piece of the header into the size bytes at buffer, cut short
// where it does not fit, and always terminated (_vsnprintf leaves a text
// that reaches its count unterminated). The bytes stored before the
// terminator.
int format_piece(char *buffer, size_t size, const char *format, ...) {
    if (!size)
        return 0;
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= size - 1)
        n = (int)(size - 1);
    buffer[n] = 0;
    return n;
}

// Whether the trace class of an optional header piece is on, both in its
// record and as the flags service says.
BOOL piece_enabled(debug_channel *channel) {
    const unsigned char trace = 1 << __VOPA_DBCL_TRACE;
    return (channel->flags & trace) && (__vopa_dbg_get_channel_flags(channel) & trace);
}

int fallback__vopa_dbg_header(int cls, debug_channel *channel, const char *function) {
    char buffer[200];
    char *end = buffer;
    const char *limit = buffer + sizeof(buffer);
    if (cls < 0 || cls > 7 || !(__vopa_dbg_get_channel_flags(channel) & (1 << cls)))
        return -1;
    // The same thread's unfinished line goes on without a header.
    if (partial_line_tid == GetCurrentThreadId())
        return 0;
    if (piece_enabled(&__vopa_dbch_timestamp)) {
        DWORD ticks = GetTickCount();
        end += format_piece(end, (size_t)(limit - end), "%3u.%03u:", (unsigned)(ticks / 1000),
                            (unsigned)(ticks % 1000));
    }
    if (piece_enabled(&__vopa_dbch_pid))
        end += format_piece(end, (size_t)(limit - end), "%04x:", (unsigned)GetCurrentProcessId());
    end += format_piece(end, (size_t)(limit - end), "%04x:", (unsigned)GetCurrentThreadId());
    if (function && cls <= __VOPA_DBCL_TRACE)
        format_piece(end, (size_t)(limit - end), "%s:%s:%s ", debug_classes[cls], channel->name,
                     function);
    return (int)fwrite(buffer, 1, strlen(buffer), stderr);
}

int fallback__vopa_dbg_output(const char *text) {
    size_t n = strlen(text);
    if (!n)
        return 0;
    (void)__atomic_exchange_n(&partial_line_tid, text[n - 1] == '\n' ? 0 : GetCurrentThreadId(),
                              __ATOMIC_SEQ_CST);
    return (int)fwrite(text, 1, n, stderr);
}

const char *fallback__vopa_dbg_strdup(const char *text) {
    char *copy = _strdup(text);
    unsigned int slot = __atomic_add_fetch(&pos, 1, __ATOMIC_SEQ_CST) % 32;
    free(__atomic_exchange_n(&list[slot], copy, __ATOMIC_SEQ_CST));
    return copy;
}

} // namespace

// ---------------------------------------------------------------- the services

unsigned char __vopa_dbg_get_channel_flags(debug_channel *channel) {
    return bound(&p__vopa_dbg_get_channel_flags, "__vopa_dbg_get_channel_flags",
                 fallback__vopa_dbg_get_channel_flags)(channel);
}

int __vopa_dbg_header(int cls, debug_channel *channel, const char *function) {
    return bound(&p__vopa_dbg_header, "__vopa_dbg_header", fallback__vopa_dbg_header)(cls, channel,
                                                                                      function);
}

int __vopa_dbg_output(const char *text) {
    return bound(&p__vopa_dbg_output, "__vopa_dbg_output", fallback__vopa_dbg_output)(text);
}

const char *__vopa_dbg_strdup(const char *text) {
    return bound(&p__vopa_dbg_strdup, "__vopa_dbg_strdup", fallback__vopa_dbg_strdup)(text);
}

// ---------------------------------------------------------------- the routines

int vopa_dbg_vprintf(const char *format, va_list args) {
    char buffer[1024];
    vsnprintf(buffer, sizeof(buffer), format, args);
    buffer[sizeof(buffer) - 1] = 0;
    return __vopa_dbg_output(buffer);
}

int vopa_dbg_log(int cls, debug_channel *channel, const char *function, const char *format, ...) {
    // A leading 0x01 asks for a header without class, channel and function.
    if (*format == '\1') {
        format++;
        function = NULL;
    }
    int r = __vopa_dbg_header(cls, channel, function);
    if (r == -1)
        return -1;
    va_list args;
    va_start(args, format);
    r += vopa_dbg_vprintf(format, args);
    va_end(args);
    return r;
}

const char *vopa_dbg_sprintf(const char *format, ...) {
    char buffer[200];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = 0;
    return __vopa_dbg_strdup(buffer);
}

// A wide string as a quoted, printable narrow one, cut after about 290
// bytes.
const char *vopa_dbgstr_wn(const WCHAR *str) {
    if (!str)
        return "(null)";
    if ((ULONG_PTR)str < 0x10000)
        return vopa_dbg_sprintf("#%04x", (unsigned)(ULONG_PTR)str);
    if (IsBadStringPtrW(str, ~(UINT_PTR)0))
        return "(invalid)";

    size_t n = wcslen(str), i = 0;
    char buffer[300];
    char *dst = buffer;
    *dst++ = 'L';
    *dst++ = '"';
    while (i < n) {
        WCHAR c = str[i++];
        switch (c) {
        case '\n':
            *dst++ = '\\';
            *dst++ = 'n';
            break;
        case '\r':
            *dst++ = '\\';
            *dst++ = 'r';
            break;
        case '\t':
            *dst++ = '\\';
            *dst++ = 't';
            break;
        case '"':
            *dst++ = '\\';
            *dst++ = '"';
            break;
        case '\\':
            *dst++ = '\\';
            *dst++ = '\\';
            break;
        default:
            if (c >= ' ' && c <= '~') {
                *dst++ = (char)c;
            } else {
                *dst++ = '\\';
                *dst++ = hex[(c >> 12) & 0x0f];
                *dst++ = hex[(c >> 8) & 0x0f];
                *dst++ = hex[(c >> 4) & 0x0f];
                *dst++ = hex[c & 0x0f];
            }
        }
        if (dst - buffer > 290)
            break;
    }
    *dst++ = '"';
    if (i < n) {
        *dst++ = '.';
        *dst++ = '.';
        *dst++ = '.';
    }
    *dst = 0;
    return __vopa_dbg_strdup(buffer);
}
