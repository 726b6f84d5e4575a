// The debug log: the shown form of wide strings, the built-in header and
// output, the string ring, the binding of the four services, and the log
// statement's byte test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "debug/debug.h"
#include "fake/fake.h"

namespace {

// ---------------------------------------------------------------- vopa_dbgstr_wn

const WCHAR unreadable[] = u"unreadable";

// One input of vopa_dbgstr_wn and the text it must give. The table of strings passes text and does
// not look at pointer; the table of what is no string passes pointer, even a null one, and ignores
// text.
struct dbgstr_case {
    const char *label;
    std::u16string text;
    std::string expected;
    const WCHAR *pointer = nullptr; // passed instead of text when set
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST(debug_log, dbgstr_wn) {
    // These lengths sit on the cut: a further code unit is written only while those before it take
    // at most 288 bytes. So 289 plain units fit, as do 58 escapes of 5 bytes (290) and 145 quotes
    // of 2 (290); one more of each gives way to three dots.
    const std::string a289 = repeat("a", 289), e58 = repeat("\\00e9", 58);
    const dbgstr_case cases[] = {
        {"empty", u"", "L\"\""},
        {"plain", u"notepad.exe", "L\"notepad.exe\""},
        {"e-acute and tab", u"\u00e9\t", "L\"\\00e9\\t\""},
        {"backslash and quotes", u"C:\\a \"b\"", "L\"C:\\\\a \\\"b\\\"\""},
        {"surrogate pair", u"\U0001F600", "L\"\\d83d\\de00\""},
        {"line ends", u"a\r\nb", "L\"a\\r\\nb\""},
        {"printable bounds", u"\x1f ~\x7f", "L\"\\001f ~\\007f\""},
        {"top code unit", u"\xffff\x0100", "L\"\\ffff\\0100\""},
        {"289 plain", std::u16string(289, u'a'), "L\"" + a289 + "\""},
        {"290 plain", std::u16string(290, u'a'), "L\"" + a289 + "\"..."},
        {"1000 plain", std::u16string(1000, u'a'), "L\"" + a289 + "\"..."},
        {"58 escaped", std::u16string(58, u'\u00e9'), "L\"" + e58 + "\""},
        {"59 escaped", std::u16string(59, u'\u00e9'), "L\"" + e58 + "\"..."},
        // The last code unit that fits may need five bytes: 299 in all.
        {"288 plain, 2 escaped", std::u16string(288, u'a') + u"\u00e9\u00e9",
         "L\"" + repeat("a", 288) + "\\00e9\"..."},
        {"288 plain, 1 escaped", std::u16string(288, u'a') + u"\u00e9",
         "L\"" + repeat("a", 288) + "\\00e9\""},
        {"escaped quotes to the end", std::u16string(145, u'"'),
         "L\"" + repeat("\\\"", 145) + "\""},
        {"one quote too many", std::u16string(146, u'"'), "L\"" + repeat("\\\"", 145) + "\"..."},
    };
    for (const dbgstr_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::result r = fake::run({}, [&c] { fake::report(vopa_dbgstr_wn(c.text.c_str())); });
        EXPECT_EQ(r.report, c.expected);
        // The longest result is the opening L and quote (2), 288 plain bytes, one escape (5), the
        // closing quote (1) and three dots (3), together 299.
        EXPECT_LE(r.report.size(), 299u);
        // Even the empty string is handed to the string service, whose first use leaves this
        // lookup in the calls.
        EXPECT_TRUE(r.called("GetProcAddress(ntdll, __vopa_dbg_strdup)"));
    }
}

// A pointer value up to 0xffff is taken for an ordinal and shown as # and four hex digits without
// being read, so 0x2a gives #002a. Null and a pointer that cannot be read have fixed texts.
TEST(debug_log, dbgstr_wn_of_what_is_no_string) {
    const dbgstr_case cases[] = {
        {"null", u"", "(null)", nullptr},
        {"0x2a", u"", "#002a", (const WCHAR *)0x2a},
        {"0xffff", u"", "#ffff", (const WCHAR *)0xffff},
        {"unreadable", u"", "(invalid)", unreadable},
    };
    for (const dbgstr_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w;
        // The array is real memory; it counts as unreadable only because the world lists its
        // address.
        w.bad_pointers.insert(unreadable);
        fake::result r = fake::run(w, [&c] { fake::report(vopa_dbgstr_wn(c.pointer)); });
        EXPECT_EQ(r.report, c.expected);
        // Only the ordinal is formatted and goes through the ring.
        EXPECT_EQ(r.called("GetProcAddress(ntdll, __vopa_dbg_strdup)"), c.expected[0] == '#');
    }
}

TEST(debug_log, sprintf_cuts_at_199_bytes) {
    fake::result r = fake::run({}, [] {
        std::string long_text(300, 'x');
        // The format yields 301 bytes, so the cut takes 101 of the x's and the exclamation mark
        // with them.
        fake::report(vopa_dbg_sprintf("%s!", long_text.c_str()));
    });
    EXPECT_EQ(r.report, std::string(199, 'x'));
}

// ---------------------------------------------------------------- header and output

struct line_case {
    const char *label;
    const char *vopadebug; // null: unset
    DWORD ticks;
    // A plain function pointer carries no captures, so whatever sets one case apart must be in the
    // function itself or in the fields beside it.
    void (*body)();
    std::string err;    // the standard error stream
    std::string report; // the results of vopa_dbg_log, one blank after each
};

// The number is the bytes of header and message together, or -1 for a refused class.
// "0024:err:dorix:f " is 17 bytes, so a message of 5 bytes gives 22, or 5 alone when it continues
// a line.
void report_result(int r) {
    fake::report(std::to_string(r) + " ");
}

const int err = __VOPA_DBCL_ERR;

// The result 58 is 15 bytes up to the channel's colon, 18 of the function name, a blank and 24 of
// the message. The optional pieces add to it: 8 for "  5.007:" makes 66, 5 for the pid makes 63.
void unknown_option() {
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "parse_command_line",
                               "Unknown option '%s'\n", "L\"/wa\""));
}

// A piece needs the trace bit both in its channel's record and from the
// flags service.
void timestamp_record_off() {
    // Only the trace bit 0x08 is cleared, which leaves 0xf7. VOPADEBUG still asks for the
    // timestamp in this case, yet the line shows the pid alone.
    __vopa_dbch_timestamp.flags = 0xff & ~0x08;
    unknown_option();
}

// A leading 0x01, which is not printed itself, and a null function both leave out class, channel
// and function. The pid and thread pieces stay: 10 bytes of them and 8 of "plain 5" with its
// newline make 18.
void format_with_0x01() {
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "\1plain %d\n", 5));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, nullptr, "no function\n"));
}

// A message without a newline leaves the line open, and the same thread's next message is then
// written without a header: 17 + 5, then 4, then 17 + 6 bytes.
void continued_line() {
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "one, "));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "two\n"));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "three\n"));
}

// An open line is continued only by the thread that wrote last. Thread 0x24 left "a" open, but
// after 0x31 has written, its "c" gets a header again. Changing the id in the fake stands in for a
// second thread.
void continued_line_and_another_thread() {
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "a"));
    fake::current().thread_id = 0x31;
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "b"));
    fake::current().thread_id = 0x24;
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "c\n"));
}

// An empty message leaves the line state as it was. At the start no line is open, so the first
// call writes its 17 header bytes and "abc" gets a header again (20). After "abc" the line is
// open: both empty texts write 0 bytes and "def" still continues it with 4. Its newline closes the
// line, and "ghi" has a header (21).
void empty_messages() {
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "%s", ""));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "abc"));
    report_result(__vopa_dbg_output(""));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", ""));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "def\n"));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "ghi\n"));
}

// The cut drops the newline along with the text past 1023 bytes, so the line counts as open and
// "next" follows without a header: 17 + 1023 = 1040, then 5. The newline of "next" brings the
// header back for "last".
void message_cut_at_1023_bytes() {
    std::string long_text(2000, 'x');
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "%s\n", long_text.c_str()));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "next\n"));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "last\n"));
}

// The other side of the limit: 1022 bytes and the newline just fit, so the line is closed and
// "next" has its header.
void message_of_1023_bytes() {
    std::string text(1022, 'y');
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "%s\n", text.c_str()));
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "next\n"));
}

// Leaves the stack below the caller's frame full of 'Z' bytes, where the
// header's buffer then lies: a header left unterminated shows them. The
// services are bound before, so that no deeper call between overwrites
// them.
__attribute__((noinline)) void dirty_the_stack() {
    // volatile keeps the compiler from dropping writes to an array that nothing reads.
    volatile char bytes[8192];
    for (size_t i = 0; i < sizeof(bytes); i++)
        bytes[i] = 'Z';
}

// The first result is 17 + 6 = 23 for the "bound" line. The second is 201 for all three lengths
// used below: 199 header bytes and the 2 of "m" with its newline.
void header_of_function(size_t length) {
    std::string function(length, 'g');
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, "f", "bound\n"));
    dirty_the_stack();
    report_result(vopa_dbg_log(err, &__vopa_dbch_dorix, function.c_str(), "m\n"));
}

// The whole header would take 15 + 250 + 1 = 266 bytes; what remains is 184 of the g's and no
// blank before the message.
void header_cut_at_199_bytes() {
    header_of_function(250);
}

// "0024:err:dorix:" and the blank take 16 of the 199 bytes.
void header_of_199_bytes() {
    header_of_function(183);
}

// 15 + 184 + 1 = 200 bytes, so only the blank is lost and the message follows the last g directly.
void header_one_byte_too_long() {
    header_of_function(184);
}

void classes_off_and_beyond_trace() {
    report_result(vopa_dbg_log(__VOPA_DBCL_TRACE, &__vopa_dbch_dorix, "f", "trace\n"));
    report_result(vopa_dbg_log(__VOPA_DBCL_WARN, &__vopa_dbch_dorix, "f", "warn\n"));
    // By default this class is refused with -1 like trace and warn. Under "all" it is let through,
    // but with the timestamp, pid and thread pieces only.
    report_result(vopa_dbg_log(5, &__vopa_dbch_dorix, "f", "class 5\n"));
    report_result(vopa_dbg_log(__VOPA_DBCL_FIXME, &__vopa_dbch_dorix, "f", "fixme\n"));
}

void a_channel_of_its_own() {
    debug_channel other = {0xff, "other"};
    report_result(vopa_dbg_log(__VOPA_DBCL_WARN, &other, "f", "warn\n"));
    report_result(vopa_dbg_log(__VOPA_DBCL_WARN, &__vopa_dbch_dorix, "f", "warn\n"));
}

TEST(debug_log, header_and_output) {
    // The expected texts are built from the limits: 1023 is the longest message, 1022 leaves room
    // for its newline, and 250 g's overfill the header with or without the optional pieces.
    const std::string x1023(1023, 'x'), y1022(1022, 'y'), g(250, 'g');
    const std::string bound = "0024:err:dorix:f bound\n";
    const line_case cases[] = {
        {"err line of thread 0x24", nullptr, 0, unknown_option,
         "0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "58 "},
        {"timestamp", "trace+timestamp", 5007, unknown_option,
         "  5.007:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "66 "},
        {"timestamp of 0", "trace+timestamp", 0, unknown_option,
         "  0.000:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "66 "},
        {"timestamp of the largest tick count", "trace+timestamp", 4294967295u, unknown_option,
         "4294967.295:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "70 "},
        {"timestamp and pid", "trace+timestamp,+pid", 1234567, unknown_option,
         "1234.567:0020:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "72 "},
        {"pid", "+pid", 1234567, unknown_option,
         "0020:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "63 "},
        {"pieces on for all, one off", "trace+all,-timestamp", 1234567, unknown_option,
         "0020:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "63 "},
        {"the record of a piece without trace", "trace+timestamp,+pid", 1234567,
         timestamp_record_off, "0020:0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n",
         "63 "},
        {"pieces need the trace class", "warn+timestamp,err+pid", 1234567, unknown_option,
         "0024:err:dorix:parse_command_line Unknown option 'L\"/wa\"'\n", "58 "},
        {"format beginning with 0x01", "+pid", 0, format_with_0x01,
         "0020:0024:plain 5\n0020:0024:no function\n", "18 22 "},
        {"a line continued, then the header back", nullptr, 0, continued_line,
         "0024:err:dorix:f one, two\n0024:err:dorix:f three\n", "22 4 23 "},
        {"another thread's line has its header", nullptr, 0, continued_line_and_another_thread,
         "0024:err:dorix:f a0031:err:dorix:f b0024:err:dorix:f c\n", "18 18 19 "},
        {"empty messages", nullptr, 0, empty_messages,
         "0024:err:dorix:f 0024:err:dorix:f abcdef\n0024:err:dorix:f ghi\n", "17 20 0 0 4 21 "},
        {"message cut at 1023 bytes", nullptr, 0, message_cut_at_1023_bytes,
         "0024:err:dorix:f " + x1023 + "next\n0024:err:dorix:f last\n", "1040 5 22 "},
        {"message of 1023 bytes", nullptr, 0, message_of_1023_bytes,
         "0024:err:dorix:f " + y1022 + "\n0024:err:dorix:f next\n", "1040 22 "},
        {"header cut at 199 bytes", nullptr, 0, header_cut_at_199_bytes,
         bound + ("0024:err:dorix:" + g).substr(0, 199) + "m\n", "23 201 "},
        {"header of 199 bytes, whole", nullptr, 0, header_of_199_bytes,
         bound + "0024:err:dorix:" + g.substr(0, 183) + " m\n", "23 201 "},
        {"header one byte too long loses its blank", nullptr, 0, header_one_byte_too_long,
         bound + "0024:err:dorix:" + g.substr(0, 184) + "m\n", "23 201 "},
        {"header cut at 199 bytes after the optional pieces", "trace+timestamp,+pid", 0,
         header_cut_at_199_bytes,
         "  0.000:0020:0024:err:dorix:f bound\n" +
             ("  0.000:0020:0024:err:dorix:" + g).substr(0, 199) + "m\n",
         "36 201 "},
        {"classes off by default", nullptr, 0, classes_off_and_beyond_trace,
         "0024:fixme:dorix:f fixme\n", "-1 -1 -1 25 "},
        {"a class beyond trace has no function piece", "all", 0, classes_off_and_beyond_trace,
         "  0.000:0020:0024:trace:dorix:f trace\n  0.000:0020:0024:warn:dorix:f warn\n"
         "  0.000:0020:0024:class 5\n  0.000:0020:0024:fixme:dorix:f fixme\n",
         "38 36 26 38 "},
        {"each channel by its own name", "warn+other", 0, a_channel_of_its_own,
         "0024:warn:other:f warn\n", "23 -1 "},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w;
        // A null pointer must not be assigned to a string, and only a missing entry leaves the
        // variable unset.
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        w.tick_count = c.ticks;
        fake::result r = fake::run(w, c.body);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.report, c.report);
    }
}

// ---------------------------------------------------------------- the string ring

// Whether the heap block at p, of size bytes, has been freed. AddressSanitizer
// poisons a freed block; glibc hands the block freed last back to the next
// allocation of the same size, and never a block still in use.
bool freed(const char *p, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    (void)size;
    return __asan_address_is_poisoned(p);
#else
    // The block goes straight back, so the same question can be asked again with the same answer.
    // For that, size must be the size the copy was allocated with, its closing zero included;
    // another size may be served from elsewhere in the heap.
    void *q = malloc(size);
    free(q);
    return q == p;
#endif
}

// Two digits keep each text at 14 characters for numbers up to 99, so the copies are all of 15
// bytes and one size serves for each call of freed().
std::string numbered(int i) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "ring string %02d", i);
    return buffer;
}

TEST(debug_log, the_33rd_string_frees_the_1st) {
    fake::result r = fake::run({}, [] {
        const size_t size = numbered(0).size() + 1;
        // The ring owns these blocks. The pointers are kept only to ask about them later and are
        // not freed here.
        std::vector<const char *> copies;
        std::string text;
        // The numbers start at 1, so copies[0] is the 1st string. The ring is full after the 32nd,
        // with nothing freed yet.
        for (int i = 1; i <= 32; i++) {
            std::string s = numbered(i);
            copies.push_back(__vopa_dbg_strdup(s.c_str()));
            if (copies.back() == s.c_str() || s != copies.back())
                text += "bad copy " + std::to_string(i) + "\n";
        }
        // All 32 are held: slots 1 to 31, then 0.
        for (int i = 0; i < 32; i++)
            if (freed(copies[i], size) || numbered(i + 1) != copies[i])
                text += "lost " + std::to_string(i + 1) + "\n";
        // The 33rd string takes the slot of the 1st and the 34th that of the 2nd. After each one,
        // the next older string is checked too, to show that a single block goes at a time.
        __vopa_dbg_strdup(numbered(33).c_str());
        text += freed(copies[0], size) ? "1st freed\n" : "1st kept\n";
        text += freed(copies[1], size) ? "2nd freed\n" : "2nd kept\n";
        __vopa_dbg_strdup(numbered(34).c_str());
        text += freed(copies[1], size) ? "2nd freed\n" : "2nd kept\n";
        text += freed(copies[2], size) ? "3rd freed\n" : "3rd kept\n";
        fake::report(text);
    });
    // A bad or lost copy would have put a line of its own in front of these four, so this
    // comparison covers the loops as well.
    EXPECT_EQ(r.report, "1st freed\n2nd kept\n2nd freed\n3rd kept\n");
    EXPECT_EQ(r.signal, 0);
}

TEST(debug_log, a_copy_that_fails_still_frees_the_slot) {
    const std::string failing = "the copy that fails";
    fake::world w;
    // The allocation is made to fail by its size: 19 characters and the zero are 20 bytes, whereas
    // the numbered copies ask for 15 and still succeed.
    w.fail_allocation_bytes = long(failing.size() + 1);
    fake::result r = fake::run(w, [&failing] {
        const size_t size = numbered(0).size() + 1;
        std::vector<const char *> copies;
        for (int i = 1; i <= 32; i++)
            copies.push_back(__vopa_dbg_strdup(numbered(i).c_str()));
        // This is the 33rd string, so it is due for the slot of the 1st. The slot must be emptied
        // even though there is no copy to put in it; otherwise the stale pointer would be freed
        // again a round later.
        const char *none = __vopa_dbg_strdup(failing.c_str());
        std::string text = none ? "copy\n" : "null\n";
        text += freed(copies[0], size) ? "1st freed\n" : "1st kept\n";
        // The slot holds null now: its next use frees nothing.
        for (int i = 34; i <= 65; i++)
            __vopa_dbg_strdup(numbered(i).c_str());
        // Reached only when the 32 calls above got through: 34 to 64 replace the 2nd to 32nd
        // strings, and 65 comes round to the slot that holds null.
        text += "still running\n";
        fake::report(text);
    });
    EXPECT_EQ(r.report, "null\n1st freed\nstill running\n");
    EXPECT_EQ(r.signal, 0);
}

// ---------------------------------------------------------------- binding

unsigned char test_flags(debug_channel *channel) {
    // The answer is 0x0f for whatever channel asks, and the record is left alone. The trace bit is
    // thus on for timestamp and pid too, which is why the "flags only" line begins with "
    // 5.007:0020:".
    fake::record(std::string("test_flags(") + channel->name + ")");
    return 0x0f;
}

// Writes nothing to the error stream and does not ask for flags. Its result is not -1, so the
// statement goes on to the output service.
int test_header(int cls, debug_channel *channel, const char *function) {
    fake::record("test_header(" + std::to_string(cls) + ", " + channel->name + ", " +
                 (function ? function : "(null)") + ")");
    return 7;
}

int test_output(const char *text) {
    fake::record(std::string("test_output(") + text + ")");
    return int(strlen(text));
}

// The copy has to be a real one, since the statement prints it after this call has returned.
const char *test_strdup(const char *text) {
    fake::record(std::string("test_strdup(") + text + ")");
    return strdup(text);
}

const char *const service_names[] = {"__vopa_dbg_get_channel_flags", "__vopa_dbg_header",
                                     "__vopa_dbg_output", "__vopa_dbg_strdup"};
// with_exports pairs the two arrays by index, so their order must stay the same: bit 2, the mask
// 0x4, is the output service in both. Each function must also have the signature its service is
// called with, as the casts hide a mismatch.
const FARPROC test_services[] = {(FARPROC)(void *)test_flags, (FARPROC)(void *)test_header,
                                 (FARPROC)(void *)test_output, (FARPROC)(void *)test_strdup};

// A service whose bit is clear gets no export, so its lookup fails and the built-in is used in its
// place.
fake::world with_exports(unsigned which) {
    fake::world w;
    for (int i = 0; i < 4; i++)
        if (which & (1u << i))
            w.ntdll_exports[service_names[i]] = test_services[i];
    // The built-ins would write nothing but the err line on dorix, with a
    // timestamp of 5.007.
    w.unix_env["VOPADEBUG"] = "-all,err+dorix";
    w.tick_count = 5007;
    // A value that a failed lookup would replace, so that a missing restore shows in the report.
    w.initial_last_error = 1234;
    return w;
}

void one_err_statement() {
    // The argument is evaluated before the log call, so the string service is looked up ahead of
    // the header service.
    ERR("value %s\n", vopa_dbgstr_wn(u"w"));
    fake::report("last error " + std::to_string(GetLastError()));
}

// The lookups and the test services' calls, in order.
std::vector<std::string> services_used(const fake::result &r) {
    std::vector<std::string> used;
    for (const std::string &c : r.calls)
        if (c.starts_with("GetProcAddress(") || c.starts_with("test_"))
            used.push_back(c);
    return used;
}

std::string lookup(const char *name) {
    return std::string("GetProcAddress(ntdll, ") + name + ")";
}

// A service is looked up when it is first needed: strings for the argument, then the header, then
// flags if the built-in header asks for them, then output. A foreign header therefore removes the
// flags lookup from the list, while a foreign output still leaves the built-in header to write its
// own part of the line.
TEST(debug_log, each_service_is_bound_on_its_own) {
    const std::string line = "0024:err:dorix:one_err_statement value L\"w\"\n";
    struct binding_case {
        const char *label;
        unsigned exports; // bit n: service_names[n]
        std::vector<std::string> used;
        std::string err;
    } cases[] = {
        {"no exports: the built-ins",
         0,
         {lookup("__vopa_dbg_strdup"), lookup("__vopa_dbg_header"),
          lookup("__vopa_dbg_get_channel_flags"), lookup("__vopa_dbg_output")},
         line},
        {"all four: no built-in runs",
         0xf,
         {lookup("__vopa_dbg_strdup"), "test_strdup(L\"w\")", lookup("__vopa_dbg_header"),
          "test_header(1, dorix, one_err_statement)", lookup("__vopa_dbg_output"),
          "test_output(value L\"w\"\n)"},
         ""},
        {"output only",
         0x4,
         {lookup("__vopa_dbg_strdup"), lookup("__vopa_dbg_header"),
          lookup("__vopa_dbg_get_channel_flags"), lookup("__vopa_dbg_output"),
          "test_output(value L\"w\"\n)"},
         "0024:err:dorix:one_err_statement "},
        {"header only: VOPADEBUG is not read",
         0x2,
         {lookup("__vopa_dbg_strdup"), lookup("__vopa_dbg_header"),
          "test_header(1, dorix, one_err_statement)", lookup("__vopa_dbg_output")},
         "value L\"w\"\n"},
        // The built-in header asks the bound flags service for the message's
        // channel and for the two header pieces, which it turns on.
        {"flags only",
         0x1,
         {lookup("__vopa_dbg_strdup"), lookup("__vopa_dbg_header"),
          lookup("__vopa_dbg_get_channel_flags"), "test_flags(dorix)", "test_flags(timestamp)",
          "test_flags(pid)", lookup("__vopa_dbg_output")},
         "  5.007:0020:" + line},
        {"strings only",
         0x8,
         {lookup("__vopa_dbg_strdup"), "test_strdup(L\"w\")", lookup("__vopa_dbg_header"),
          lookup("__vopa_dbg_get_channel_flags"), lookup("__vopa_dbg_output")},
         line},
    };
    for (const binding_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::result r = fake::run(with_exports(c.exports), one_err_statement);
        EXPECT_EQ(services_used(r), c.used);
        // The test services record instead of writing, so the error stream holds just the parts
        // that came from built-ins.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.report, "last error 1234");
    }
}

void trace_and_query() {
    TRACE("%s\n", "trace");
    debug_channel other = {0xff, "other"};
    // A direct query also goes through the bound service, so 0x0f comes back as 15. Under this
    // world's "-all" the built-in would have answered 0 and stored it in the record.
    std::string text = std::to_string(__vopa_dbg_get_channel_flags(&other));
    // A built-in lookup would have stored the default in the records.
    text += " " + std::to_string(other.flags) + " " + std::to_string(__vopa_dbch_dorix.flags);
    fake::report(text);
}

TEST(debug_log, with_all_four_exports_the_builtin_flags_never_run) {
    fake::result r = fake::run(with_exports(0xf), trace_and_query);
    EXPECT_EQ(r.report, "15 255 255");
    // The flags lookup comes last because test_header let the trace through without asking; only
    // the direct query needs that service.
    EXPECT_EQ(services_used(r),
              (std::vector<std::string>{
                  lookup("__vopa_dbg_header"), "test_header(3, dorix, trace_and_query)",
                  lookup("__vopa_dbg_output"), "test_output(trace\n)",
                  lookup("__vopa_dbg_get_channel_flags"), "test_flags(other)"}));
    EXPECT_EQ(r.err, "");
}

// The order within each group matters: the value has to be read before the lookup overwrites it
// and set back afterwards.
TEST(debug_log, binding_keeps_the_last_error) {
    // Every lookup fails and sets an error of its own; the caller's value
    // is set back after each.
    fake::result r = fake::run(with_exports(0), one_err_statement);
    std::vector<std::string> errors;
    for (const std::string &c : r.calls)
        if (c.starts_with("GetProcAddress(") || c.starts_with("SetLastError(") ||
            c.starts_with("GetLastError("))
            errors.push_back(c);
    std::vector<std::string> expected;
    for (const char *name : {"__vopa_dbg_strdup", "__vopa_dbg_header",
                             "__vopa_dbg_get_channel_flags", "__vopa_dbg_output"}) {
        expected.push_back("GetLastError() -> 1234");
        expected.push_back(lookup(name));
        expected.push_back("SetLastError(1234)");
    }
    // This last read is the body's own, made for its report after the statement.
    expected.push_back("GetLastError() -> 1234");
    EXPECT_EQ(errors, expected);
}

// ---------------------------------------------------------------- the byte test

const char *evaluated(const char *tag) {
    // The tag in the report is the visible side effect of evaluating the argument; returning it
    // lets the same tag appear in the log line if the statement is written.
    fake::report(std::string(tag) + " ");
    return tag;
}

// The refused first trace leaves the default 0x03 in the record. Its trace bit 0x08 is clear, so
// t2 is not evaluated, while the err bit 0x02 lets e1 through.
void trace_first() {
    TRACE("%s\n", evaluated("t1"));
    TRACE("%s\n", evaluated("t2"));
    ERR("%s\n", evaluated("e1"));
}

// The first statement has no tagged argument and serves to get the lookup done, so the tags show
// what the record lets through afterwards. With 0x03 stored these are e1 and f1; with the 0x00 of
// "-all" there are none.
void err_first() {
    ERR("ready\n");
    TRACE("%s\n", evaluated("t1"));
    WARN("%s\n", evaluated("w1"));
    ERR("%s\n", evaluated("e1"));
    FIXME("%s\n", evaluated("f1"));
    TRACE("%s %s\n", evaluated("t2"), vopa_dbgstr_wn(u"x"));
}

TEST(debug_log, a_disabled_statement_evaluates_no_argument) {
    struct statement_case {
        const char *label;
        const char *vopadebug;
        void (*body)();
        std::string evaluated;
        std::string err;
    } cases[] = {
        // Until its first lookup the record holds 0xff: the first statement
        // passes the byte test, and the header alone refuses it.
        {"a trace statement before any other", nullptr, trace_first, "t1 e1 ",
         "0024:err:dorix:trace_first e1\n"},
        {"default classes", nullptr, err_first, "e1 f1 ",
         "0024:err:dorix:err_first ready\n0024:err:dorix:err_first e1\n"
         "0024:fixme:dorix:err_first f1\n"},
        {"everything off", "-all", err_first, "", ""},
        // An entry keeps 0xff in the record: every statement reaches the
        // header, which decides.
        {"trace on", "trace+dorix", err_first, "t1 w1 e1 f1 t2 ",
         "0024:err:dorix:err_first ready\n0024:trace:dorix:err_first t1\n"
         "0024:err:dorix:err_first e1\n0024:fixme:dorix:err_first f1\n"
         "0024:trace:dorix:err_first t2 L\"x\"\n"},
        {"an entry that switches all off", "-dorix", err_first, "t1 w1 e1 f1 t2 ", ""},
    };
    for (const statement_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w;
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        fake::result r = fake::run(w, c.body);
        // What was evaluated and what was written are compared separately because they can differ:
        // with "-dorix" all five tags appear and the log stays empty.
        EXPECT_EQ(r.report, c.evaluated);
        EXPECT_EQ(r.err, c.err);
    }
}

// The first statement gets the lookups over and stores the default flags, so nothing of that falls
// after the mark. Each argument below would leave a call record if it were evaluated: the string
// service's or GetLastError's.
void disabled_after_ready() {
    ERR("ready\n");
    fake::record("-- mark --");
    TRACE("%s %s\n", vopa_dbgstr_wn(u"x"), vopa_dbg_sprintf("%d", 1));
    WARN("%ld\n", (long)GetLastError());
}

TEST(debug_log, a_disabled_statement_makes_no_call) {
    fake::result r = fake::run({}, disabled_after_ready);
    auto mark = std::find(r.calls.begin(), r.calls.end(), "-- mark --");
    // Stops the test when the mark is missing, since the next line must not step past the end.
    ASSERT_NE(mark, r.calls.end());
    EXPECT_EQ(mark + 1, r.calls.end());
    EXPECT_EQ(r.err, "0024:err:dorix:disabled_after_ready ready\n");
}

} // namespace
