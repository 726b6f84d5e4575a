// VOPADEBUG, read by the built-in flags service into its settings table:
// observed through the flags the service answers for channel records made
// here, through what it leaves in those records, and through the log lines
// that then appear.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include "debug/debug.h"
#include "fake/fake.h"

namespace {

struct entry {
    std::string name;
    unsigned flags;
};

struct settings_case {
    std::optional<std::string> vopadebug; // unset when empty
    unsigned default_flags;
    std::vector<entry> entries;           // in table order
    unsigned dorix;                       // what the lookup answers for the program's channel
    std::vector<std::string> absent = {}; // names that must have no entry
};

const char *const class_names[] = {"fixme", "err", "warn", "trace"};

std::string hex2(unsigned v) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%02x", v);
    return buffer;
}

// A channel of that name asks the flags service. A channel with an entry
// keeps 0xff in its record; one without gets the default stored in it.
std::string query(const std::string &name) {
    debug_channel channel = {0xff, {}};
    memcpy(channel.name, name.c_str(), std::min(name.size() + 1, sizeof channel.name));
    channel.name[sizeof channel.name - 1] = 0;
    unsigned flags = __vopa_dbg_get_channel_flags(&channel);
    return name + " " + hex2(flags) + " record " + hex2(channel.flags) + "\n";
}

std::string expected_query(const std::string &name, unsigned flags, unsigned record) {
    return name + " " + hex2(flags) + " record " + hex2(record) + "\n";
}

void log_each_class() {
    FIXME("fixme\n");
    ERR("err\n");
    WARN("warn\n");
    TRACE("trace\n");
}

unsigned flags_of(const settings_case &c, const std::string &name) {
    for (const entry &e : c.entries)
        if (e.name == name)
            return e.flags;
    return c.default_flags;
}

const unsigned tick_count = 5007;

fake::result check_settings(const settings_case &c, fake::world w = {}) {
    SCOPED_TRACE("VOPADEBUG=" + c.vopadebug.value_or("(unset)"));
    if (c.vopadebug)
        w.unix_env["VOPADEBUG"] = *c.vopadebug;
    w.tick_count = tick_count;
    fake::result r = fake::run(w, [&c] {
        std::string text;
        for (const entry &e : c.entries)
            text += query(e.name);
        for (const std::string &name : c.absent)
            text += query(name);
        text += query("unlisted");
        text += "dorix " + hex2(__vopa_dbg_get_channel_flags(&__vopa_dbch_dorix)) + "\n";
        fake::report(text);
        log_each_class();
    });

    std::string expected;
    for (const entry &e : c.entries)
        expected += expected_query(e.name, e.flags, 0xff);
    for (const std::string &name : c.absent)
        expected += expected_query(name, c.default_flags, c.default_flags);
    expected += expected_query("unlisted", c.default_flags, c.default_flags);
    expected += "dorix " + hex2(c.dorix) + "\n";
    EXPECT_EQ(r.report, expected);

    // The header's optional pieces follow the trace class of the channels
    // "timestamp" and "pid".
    std::string prefix;
    if (flags_of(c, "timestamp") & 0x08)
        prefix += "  5.007:";
    if (flags_of(c, "pid") & 0x08)
        prefix += "0020:";
    std::string lines;
    for (int k = 0; k < 4; k++)
        if (c.dorix & (1u << k))
            lines += prefix + "0024:" + class_names[k] + ":dorix:log_each_class " + class_names[k] +
                     "\n";
    EXPECT_EQ(r.err, lines);
    EXPECT_EQ(r.signal, 0);
    return r;
}

TEST(debug_settings, worked_examples) {
    const settings_case cases[] = {
        {{}, 0x03, {}, 0x03, {"dorix"}},
        {"", 0x03, {}, 0x03, {"dorix"}},
        {"warn+all", 0x07, {}, 0x07, {"dorix", "all"}},
        {"+dorix", 0x03, {{"dorix", 0xff}}, 0xff},
        {"dorix", 0x03, {{"dorix", 0xff}}, 0xff},
        {"-all,+dorix", 0x00, {{"dorix", 0xff}}, 0xff},
        {"+dorix,-all", 0x00, {{"dorix", 0xff}}, 0xff},
        {"err-dorix", 0x03, {{"dorix", 0x01}}, 0x01},
        {"trace+dorix,warn+dorix,-dorix", 0x03, {{"dorix", 0x00}}, 0x00},
        {"Warn+dorix", 0x03, {}, 0x03, {"dorix", "Warn", "Warn+dorix"}},
        {"trace+timestamp,+pid", 0x03, {{"pid", 0xff}, {"timestamp", 0x0b}}, 0x03, {"dorix"}},
        {"zeta,alpha,mid", 0x03, {{"alpha", 0xff}, {"mid", 0xff}, {"zeta", 0xff}}, 0x03},
        {"warn+a+b,trace-x-y", 0x03, {{"a+b", 0x07}, {"x-y", 0x03}}, 0x03, {"a", "x", "b", "y"}},
        {"fixme-all,+all", 0xff, {}, 0xff},
        {"-all", 0x00, {}, 0x00, {"dorix", "all"}},
    };
    for (const settings_case &c : cases)
        check_settings(c);
}

TEST(debug_settings, edge_cases) {
    const settings_case cases[] = {
        // Commas only, and empty items around real ones.
        {",", 0x03, {}, 0x03},
        {",,,,", 0x03, {}, 0x03},
        {",,trace+dorix,,", 0x03, {{"dorix", 0x0b}}, 0x0b},
        // Empty names: the items are ignored, the ones after still count.
        {"+,-,warn+,err-,trace+", 0x03, {}, 0x03, {"dorix", "warn", "err", "trace"}},
        {"-,warn+dorix", 0x03, {{"dorix", 0x07}}, 0x07},
        // Only the first sign counts; the rest belongs to the name.
        {"+-", 0x03, {{"-", 0xff}}, 0x03, {"+"}},
        {"-+", 0x03, {{"+", 0x00}}, 0x03, {"-"}},
        {"trace++x", 0x03, {{"+x", 0x0b}}, 0x03, {"x"}},
        // 14 bytes are a name; 15 are too many, and are not cut to 14.
        {"abcdefghijklmn", 0x03, {{"abcdefghijklmn", 0xff}}, 0x03},
        {"abcdefghijklmno", 0x03, {}, 0x03, {"abcdefghijklmn"}},
        {"-abcdefghijklmno,trace+abcdefghijklmn", 0x03, {{"abcdefghijklmn", 0x0b}}, 0x03},
        // "all" is matched exactly; "ALL" is a channel like any other.
        {"all", 0xff, {}, 0xff},
        {"ALL", 0x03, {{"ALL", 0xff}}, 0x03, {"all"}},
        {"-ALL", 0x03, {{"ALL", 0x00}}, 0x03},
        {"alL,+All", 0x03, {{"All", 0xff}, {"alL", 0xff}}, 0x03},
        // No class prefix but the four, byte for byte, and no blanks skipped.
        {"dorix+x", 0x03, {}, 0x03, {"dorix", "x", "dorix+x"}},
        {"err +dorix,warn+ dorix", 0x03, {{" dorix", 0x07}}, 0x03, {"dorix"}},
        {" dorix", 0x03, {{" dorix", 0xff}}, 0x03, {"dorix"}},
        {"traces+dorix,erro-dorix,TRACE+dorix", 0x03, {}, 0x03, {"dorix"}},
        // The same name twice: the second works on what the first left.
        {"trace+dorix,-dorix", 0x03, {{"dorix", 0x00}}, 0x00},
        {"-dorix,trace+dorix", 0x03, {{"dorix", 0x08}}, 0x08},
        {"dorix,dorix", 0x03, {{"dorix", 0xff}}, 0xff},
        {"err-dorix,fixme-dorix,err+dorix", 0x03, {{"dorix", 0x02}}, 0x02},
        // A new entry starts from the default of its moment; "all" later
        // changes only the default.
        {"warn+dorix,-all,trace+late", 0x00, {{"dorix", 0x07}, {"late", 0x08}}, 0x07},
        {"trace+all,early,-all,trace-late", 0x00, {{"early", 0xff}, {"late", 0x00}}, 0x00},
        {"fixme-all,err-all", 0x00, {}, 0x00},
        {"trace+all,warn+all,fixme-all", 0x0e, {}, 0x0e},
    };
    for (const settings_case &c : cases)
        check_settings(c);
}

std::string name_of(int i) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "ch%05d", i);
    return buffer;
}

// Items for n names, given in descending order so that every insertion
// moves the entries already there; each name gets flags of its own.
settings_case many_names(int n) {
    settings_case c{"", 0x03, {}, 0x03, {"dorix", "ch", "ch99999"}};
    const char *const forms[] = {"", "-", "trace+", "err-", "warn+"};
    const unsigned flags[] = {0xff, 0x00, 0x0b, 0x01, 0x07};
    for (int i = n - 1; i >= 0; i--) {
        if (!c.vopadebug->empty())
            *c.vopadebug += ",";
        *c.vopadebug += forms[i % 5] + name_of(i);
    }
    for (int i = 0; i < n; i++)
        c.entries.push_back({name_of(i), flags[i % 5]});
    return c;
}

TEST(debug_settings, the_17th_name_grows_the_block_from_16_to_32_entries) {
    fake::result r = check_settings(many_names(17));
    std::vector<std::string> heap;
    for (const std::string &call : r.calls)
        if (call.starts_with("HeapAlloc(") || call.starts_with("HeapReAlloc("))
            heap.push_back(call);
    EXPECT_EQ(heap, (std::vector<std::string>{"HeapAlloc(256)", "HeapReAlloc(512)"}));
}

TEST(debug_settings, sixteen_names_fit_the_first_block) {
    fake::result r = check_settings(many_names(16));
    EXPECT_EQ(r.calls_to("HeapAlloc"), std::vector<std::string>{"HeapAlloc(256)"});
    EXPECT_TRUE(r.calls_to("HeapReAlloc").empty());
}

TEST(debug_settings, thousands_of_items_keep_a_usable_table) {
    settings_case c = many_names(3000);
    // Repeats of names, which leave their flags as they are, with ignored
    // and empty items in between.
    const char *const forms[] = {"", "-", "trace+", "err-", "warn+"};
    for (int i = 0; i < 3000; i += 7)
        *c.vopadebug += ",,+,Err-" + name_of(i) + "," + forms[i % 5] + name_of(i);
    fake::result r = check_settings(c);
    std::vector<std::string> growth;
    for (int size = 512; size <= 4096 * 16; size *= 2)
        growth.push_back("HeapReAlloc(" + std::to_string(size) + ")");
    EXPECT_EQ(r.calls_to("HeapReAlloc"), growth);
}

TEST(debug_settings, bytes_that_are_not_utf8_are_names_like_any_other) {
    check_settings(
        {"\xff\xfe,-\x80\xc3,trace+\xe9t\xe9,\xc3\x28,w\xe9rn+\xc3\xa9\xff",
         0x03,
         {{"\x80\xc3", 0x00}, {"\xc3\x28", 0xff}, {"\xe9t\xe9", 0x0b}, {"\xff\xfe", 0xff}},
         0x03,
         {"\xc3\xa9\xff"}});
    // Item text that is not a class name, whatever its bytes.
    check_settings({"\xff+dorix,err\x80-dorix,\x01,\x7f",
                    0x03,
                    {{"\x01", 0xff}, {"\x7f", 0xff}},
                    0x03,
                    {"dorix"}});
}

TEST(debug_settings, signs_and_commas_alone) {
    const settings_case cases[] = {
        {"+", 0x03, {}, 0x03},
        {"-", 0x03, {}, 0x03},
        {"+,-,,+,-,,", 0x03, {}, 0x03},
        {",+,+dorix,-", 0x03, {{"dorix", 0xff}}, 0xff},
        {"--,++", 0x03, {{"+", 0xff}, {"-", 0x00}}, 0x03},
    };
    for (const settings_case &c : cases)
        check_settings(c);
}

TEST(debug_settings, a_copy_that_cannot_be_made_leaves_the_defaults) {
    fake::world w;
    w.fail_allocation = 0; // the copy of the value is the run's first allocation
    w.record_allocations = true;
    fake::result r = check_settings({"-all,+x", 0x03, {}, 0x03, {"x"}}, w);
    EXPECT_EQ(r.calls_to("malloc").at(0), "malloc(8) -> NULL");
    EXPECT_FALSE(r.called("HeapAlloc("));
}

// A channel name of 15 bytes fills the record's name field; the zero byte
// after the record ends it.
struct long_named_channel {
    debug_channel channel;
    char end;
};

TEST(debug_settings, a_name_of_15_bytes_makes_no_entry) {
    fake::world w;
    w.unix_env["VOPADEBUG"] = "abcdefghijklmno,-all";
    fake::result r = fake::run(w, [] {
        long_named_channel c = {{0xff, {}}, 0};
        memcpy(c.channel.name, "abcdefghijklmno", 15);
        unsigned flags = __vopa_dbg_get_channel_flags(&c.channel);
        fake::report(hex2(flags) + " record " + hex2(c.channel.flags));
    });
    EXPECT_EQ(r.report, "0x00 record 0x00");
    EXPECT_FALSE(r.called("HeapAlloc("));
}

TEST(debug_settings, read_once_at_the_first_query) {
    fake::world w;
    w.unix_env["VOPADEBUG"] = "-all";
    fake::result r = fake::run(w, [] {
        debug_channel a = {0xff, "a"};
        std::string text = hex2(__vopa_dbg_get_channel_flags(&a));
        // A later change of the environment has no effect.
        setenv("VOPADEBUG", "+a", 1);
        text += " " + hex2(__vopa_dbg_get_channel_flags(&a));
        debug_channel b = {0xff, "b"};
        text += " " + hex2(__vopa_dbg_get_channel_flags(&b));
        fake::report(text);
    });
    EXPECT_EQ(r.report, "0x00 0x00 0x00");
}

} // namespace
