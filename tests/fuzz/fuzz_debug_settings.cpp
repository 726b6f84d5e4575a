// The VOPADEBUG reader: the input (up to its first NUL byte) is the value of
// the variable; an empty input leaves it unset. The table the built-in flags
// service builds must keep its invariants and hold what an independent
// reading of the items gives, and the lookups and log lines must follow it.
#include "debug/debug.cpp"
#include "fuzz/debug_state.h"

#include <map>
#include <string>

#include "fuzz/fuzz.h"

namespace {

// The settings as the items describe them, read the plain way.
struct settings {
    unsigned char default_flags = 0x03;
    std::map<std::string, unsigned char> entries; // std::string orders as strcmp does

    unsigned char flags_of(const std::string &name) const {
        auto it = entries.find(name);
        return it == entries.end() ? default_flags : it->second;
    }
};

settings read_settings(const std::string &value) {
    static const char *const classes[] = {"fixme", "err", "warn", "trace"};
    settings s;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string item = value.substr(start, comma - start);
        start = comma + 1;

        unsigned char set = 0xff, clear = 0;
        std::string name = item;
        size_t sign = item.find_first_of("+-");
        if (sign != std::string::npos) {
            unsigned char bits = 0xff;
            if (sign > 0) {
                std::string prefix = item.substr(0, sign);
                bits = 0;
                for (int i = 0; i < 4; i++)
                    if (prefix == classes[i])
                        bits = (unsigned char)(1 << i);
                if (!bits)
                    continue;
            }
            set = item[sign] == '+' ? bits : 0;
            clear = item[sign] == '-' ? bits : 0;
            name = item.substr(sign + 1);
        }
        if (name.empty())
            continue;
        if (name == "all") {
            s.default_flags = (unsigned char)((s.default_flags & ~clear) | set);
            continue;
        }
        if (name.size() > 14)
            continue;
        auto it = s.entries.find(name);
        unsigned char old = it == s.entries.end() ? s.default_flags : it->second;
        s.entries[name] = (unsigned char)((old & ~clear) | set);
    }
    return s;
}

void check_table(const settings &expected) {
    fuzz::check(nb_debug_options >= 0, "the settings are read");
    fuzz::check(nb_debug_options <= options_size, "the count stays within the capacity");
    fuzz::check(options_size == 0 ||
                    (options_size >= 16 && (options_size & (options_size - 1)) == 0),
                "the capacity is 0, 16, 32, 64 ...");
    fuzz::check((options_size == 0) == (debug_options == nullptr),
                "the block exists once it has room");
    for (int i = 0; i < nb_debug_options; i++) {
        size_t n = strnlen(debug_options[i].name, sizeof debug_options[i].name);
        fuzz::check(n >= 1 && n <= 14, "names are 1 to 14 bytes, terminated");
        if (i > 0)
            fuzz::check(strcmp(debug_options[i - 1].name, debug_options[i].name) < 0,
                        "entries are sorted by strcmp, each name once");
    }
    fuzz::check(default_flags == expected.default_flags, "default_flags as the items give it");
    fuzz::check((size_t)nb_debug_options == expected.entries.size(), "one entry per named channel");
    int i = 0;
    for (const auto &[name, flags] : expected.entries) {
        fuzz::check(name == debug_options[i].name, "the entries are the named channels");
        fuzz::check(flags == debug_options[i].flags, "each entry has the flags its items give");
        i++;
    }
}

// A channel with an entry keeps its record as it was; one without gets the
// default stored in it.
void check_lookup(const settings &expected, const std::string &name) {
    debug_channel channel = {0xff, {}};
    memcpy(channel.name, name.c_str(), name.size() + 1);
    unsigned char flags = __vopa_dbg_get_channel_flags(&channel);
    fuzz::check(flags == expected.flags_of(name), "the lookup answers the channel's flags");
    bool has_entry = expected.entries.count(name);
    fuzz::check(channel.flags == (has_entry ? 0xff : expected.default_flags),
                "the record keeps 0xff or gets the default");
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "%3u.%03u:" at text[at]: the seconds padded with blanks to three places,
// the milliseconds in three digits. Moves at past it.
bool skip_timestamp(const std::string &text, size_t &at) {
    size_t i = at;
    while (i < text.size() && text[i] == ' ')
        i++;
    size_t blanks = i - at, digits = i;
    while (i < text.size() && is_digit(text[i]))
        i++;
    digits = i - digits;
    if (!digits || blanks + digits < 3 || (blanks && blanks + digits != 3))
        return false;
    if (i + 4 >= text.size() || text[i] != '.' || text[i + 4] != ':')
        return false;
    for (size_t k = 1; k <= 3; k++)
        if (!is_digit(text[i + k]))
            return false;
    at = i + 5;
    return true;
}

std::string hex4(DWORD v) {
    char buffer[16];
    ::snprintf(buffer, sizeof buffer, "%04x:", (unsigned)v);
    return buffer;
}

// A log line of each class on the program's channel: written exactly when
// the class is on, with the optional pieces that timestamp and pid switch.
void check_log_lines(const settings &expected) {
    static const char *const classes[] = {"fixme", "err", "warn", "trace"};
    const unsigned char dorix = expected.flags_of("dorix");
    const bool timestamp = expected.flags_of("timestamp") & 0x08;
    const bool pid = expected.flags_of("pid") & 0x08;
    for (int cls = 0; cls < 4; cls++) {
        captured_stderr err;
        err.begin();
        int r = vopa_dbg_log(cls, &__vopa_dbch_dorix, "f", "m\n");
        std::string line = err.end();
        if (!(dorix & (1 << cls))) {
            fuzz::check(r == -1 && line.empty(), "a class that is off writes nothing");
            continue;
        }
        fuzz::check(r == (int)line.size(), "the count is what was written");
        size_t at = 0;
        if (timestamp)
            fuzz::check(skip_timestamp(line, at), "the timestamp piece when timestamp has trace");
        std::string rest = line.substr(at);
        std::string tail = hex4(GetCurrentThreadId()) + classes[cls] + ":dorix:f m\n";
        if (pid)
            tail = hex4(GetCurrentProcessId()) + tail;
        fuzz::check(rest == tail, "the header as the settings switch its pieces");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // getenv reads the variable from this buffer, put in the environment
    // once: setenv would keep a copy of every value for good.
    static char variable[16 + 65536] = "VOPADEBUG=";
    const size_t prefix = strlen("VOPADEBUG=");
    std::string value((const char *)data, strnlen((const char *)data, size));
    if (value.size() > sizeof variable - prefix - 1)
        return 0;
    if (size == 0) {
        unsetenv("VOPADEBUG");
    } else {
        memcpy(variable + prefix, value.c_str(), value.size() + 1);
        putenv(variable);
    }

    const settings expected = read_settings(size == 0 ? std::string() : value);
    __vopa_dbg_get_channel_flags(&__vopa_dbch_dorix);
    if (size == 0)
        fuzz::check(nb_debug_options == 0 && default_flags == 0x03, "no variable, no settings");
    check_table(expected);
    for (const char *name : {"dorix", "timestamp", "pid", "all", "a", "zzzzzzzzzzzzzz"})
        check_lookup(expected, name);
    for (const auto &entry : expected.entries)
        check_lookup(expected, entry.first);
    check_log_lines(expected);

    reset_debug_state();
    return 0;
}
