// The layer's own debug lines: what a DLL of the platform has to say about
// a failure (GLib's message, dlerror()) goes to the standard error stream
// on a channel of its own ("shell"), switched by VOPADEBUG exactly as the
// program's channels are, in the program's line layout.
#include "ntdll/ntdll.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

const char *const class_names[] = {"fixme", "err", "warn", "trace"};

// The class bits of a channel as VOPADEBUG sets them: items
// [class]+name, [class]-name or a bare name (every class), in order. A
// channel starts from the default of the moment its first item comes;
// "all" changes the default, for the channels that no item has named yet.
// Out of the box fixme and err are on. A name too long for a channel never
// names one, and an item with an unknown class is passed over.
unsigned char channel_flags(const char *channel) {
    unsigned char defaults = (1 << vopa::debug_fixme) | (1 << vopa::debug_err);
    const char *value = getenv("VOPADEBUG");
    if (!value)
        return defaults;
    unsigned char flags = 0;
    bool named = false;
    const size_t longest_name = 14;
    for (const char *item = value; *item;) {
        const char *end = strchr(item, ',');
        size_t length = end ? size_t(end - item) : strlen(item);
        std::string_view text(item, length);
        item += end ? length + 1 : length;

        unsigned char set = 0xff, clear = 0;
        std::string_view name = text;
        size_t sign = text.find_first_of("+-");
        if (sign != text.npos) {
            unsigned char bits = 0xff;
            if (sign != 0) {
                int cls = -1;
                for (int i = 0; i < 4; i++)
                    if (text.substr(0, sign) == class_names[i])
                        cls = i;
                if (cls < 0)
                    continue;
                bits = (unsigned char)(1 << cls);
            }
            set = text[sign] == '+' ? bits : 0;
            clear = text[sign] == '-' ? bits : 0;
            name = text.substr(sign + 1);
        }
        if (name.empty())
            continue;
        if (name == "all") {
            defaults = (unsigned char)((defaults & ~clear) | set);
            continue;
        }
        if (name.size() > longest_name || name != channel)
            continue;
        if (!named)
            flags = defaults;
        named = true;
        flags = (unsigned char)((flags & ~clear) | set);
    }
    return named ? flags : defaults;
}

bool trace_on(const char *channel) {
    return channel_flags(channel) & (1 << vopa::debug_trace);
}

} // namespace

bool vopa::debug_enabled(debug_class cls, const char *channel) {
    return channel_flags(channel) & (1 << cls);
}

void vopa::debug_log(debug_class cls, const char *channel, const char *function, const char *format,
                     ...) {
    if (!debug_enabled(cls, channel))
        return;
    char line[1024];
    size_t used = 0;
    auto add = [&](int n) {
        if (n > 0)
            used = std::min(sizeof(line) - 1, used + size_t(n));
    };
    if (trace_on("timestamp")) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long ms =
            (unsigned long long)now.tv_sec * 1000 + (unsigned long long)now.tv_nsec / 1000000;
        unsigned ticks = (unsigned)ms; // as GetTickCount wraps
        add(snprintf(line + used, sizeof(line) - used, "%3u.%03u:", ticks / 1000, ticks % 1000));
    }
    if (trace_on("pid"))
        add(snprintf(line + used, sizeof(line) - used, "%04x:", (unsigned)getpid()));
    add(snprintf(line + used, sizeof(line) - used, "%04x:%s:%s:%s ", (unsigned)gettid(),
                 class_names[cls], channel, function));
    va_list args;
    va_start(args, format);
    add(vsnprintf(line + used, sizeof(line) - used, format, args));
    va_end(args);
    // A line cut short still ends as a line.
    if (used == 0 || line[used - 1] != '\n') {
        if (used == sizeof(line) - 1)
            used--;
        line[used++] = '\n';
    }
    // One write, so that lines of several processes do not interleave.
    if (write(STDERR_FILENO, line, used) < 0) {
        // Nowhere to report that the debug stream is gone.
    }
}

void vopa::warn_failed_call(const char *channel, const char *function, const char *call,
                            const char *on, int err) {
    if (!debug_enabled(debug_warn, channel))
        return;
    const char *name = strerrorname_np(err);
    debug_log(debug_warn, channel, function, "%s(\"%s\") failed: %s (%s)\n", call, on,
              name ? name : "?", strerror(err));
}
