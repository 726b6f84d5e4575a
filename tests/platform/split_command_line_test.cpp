// The runtime's command-line splitting (the Microsoft C runtime's rules
// since 2008), which CreateProcessW uses for a child's argv and
// CommandLineToArgvW exposes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ntdll/ntdll.h"

namespace {

using args = std::vector<std::u16string>;

struct split_case {
    const char16_t *line;
    bool program_name;
    args expected;
};

const split_case cases[] = {
    // The examples of Microsoft's "Parsing C++ command-line arguments".
    {uR"("abc" d e)", false, {u"abc", u"d", u"e"}},
    {uR"(a\\b d"e f"g h)", false, {uR"(a\\b)", u"de fg", u"h"}},
    {uR"(a\\\"b c d)", false, {uR"(a\"b)", u"c", u"d"}},
    {uR"(a\\\\"b c" d e)", false, {uR"(a\\b c)", u"d", u"e"}},
    {uR"(a"b"" c d)", false, {uR"(ab" c d)"}},

    // Where the runtimes before 2008 differ: there "" inside a quoted part
    // was a quote that also ended the part.
    {uR"("a""b c")", false, {uR"(a"b c)"}},
    {uR"("a""b")", false, {uR"(a"b)"}},
    {uR"("""")", false, {uR"(")"}},
    {uR"("""" x)", false, {uR"(")", u"x"}},
    {uR"(""" x")", false, {uR"(" x)"}},
    // Outside a quoted part "" opens and closes one: nothing literal.
    {uR"(a""b)", false, {u"ab"}},
    {uR"(a"" b)", false, {u"a", u"b"}},

    // Backslashes count only before a quote.
    {uR"(C:\dir\file)", false, {uR"(C:\dir\file)"}},
    {uR"(a\\\\)", false, {uR"(a\\\\)"}},
    {uR"("a\\\\")", false, {uR"(a\\)"}},
    {uR"("a\ b")", false, {uR"(a\ b)"}},
    {uR"(\")", false, {uR"(")"}},
    {uR"(\\"a b")", false, {uR"(\a b)"}},
    {uR"("\\" x)", false, {uR"(\)", u"x"}},

    // White space is a space or a tab, in any run; nothing else separates.
    {u"a\tb  \t c", false, {u"a", u"b", u"c"}},
    {u"  a  ", false, {u"a"}},
    {u"a\nb\rc\vd", false, {u"a\nb\rc\vd"}},
    {u"\"a\tb\"", false, {u"a\tb"}},
    {u"", false, {}},
    {u" \t ", false, {}},

    // Empty quoted arguments are arguments.
    {uR"("")", false, {u""}},
    {uR"(a "" b "")", false, {u"a", u"", u"b", u""}},
    {u"\"\"\t\"\"", false, {u"", u""}},

    // An unclosed quote runs to the end of the line.
    {uR"(a "b c  )", false, {u"a", u"b c  "}},
    {uR"("\")", false, {uR"(")"}},

    // The program name takes quotes but no escapes.
    {uR"("C:\Program Files\app\" x)", true, {uR"(C:\Program Files\app\)", u"x"}},
    {uR"(C:\dir\\"x y" z)", true, {uR"(C:\dir\\x y)", u"z"}},
    {uR"(a\"b c)", true, {uR"(a\b c)"}},
    {uR"("a""b" c)", true, {u"ab", u"c"}},
    {uR"(prog a\\\"b "" c)", true, {u"prog", uR"(a\"b)", u"", u"c"}},
    {u"prog\targ", true, {u"prog", u"arg"}},
    {u"prog  ", true, {u"prog"}},
    // A line that starts with white space has an empty program name.
    {u" a b", true, {u"", u"a", u"b"}},
    {u"", true, {u""}},
    {uR"("")", true, {u""}},
};

TEST(split_command_line, cases) {
    for (const split_case &c : cases) {
        std::u16string line = c.line;
        SCOPED_TRACE(vopa::unix_from_utf16(line) + (c.program_name ? " (program name)" : ""));
        EXPECT_EQ(vopa::split_command_line(line, c.program_name), c.expected);
    }
}

// Quotes an argument by the Windows convention the splitter reads: quoted
// when it holds white space or is empty, each run of backslashes doubled
// before a quote (and before the closing quote), each quote escaped.
std::u16string quote(const std::u16string &arg) {
    bool quoted = arg.empty() || arg.find_first_of(u" \t") != arg.npos;
    std::u16string out = quoted ? u"\"" : u"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            backslashes++;
        } else if (c == u'"') {
            out.append(backslashes + 1, u'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    if (quoted)
        out.append(backslashes, u'\\') += u'"';
    return out;
}

// Blanks, quotes and runs of backslashes, among other characters and
// unpaired surrogates.
const char16_t alphabet[] = {u'a', u' ',      u'\t',  u'"',   u'\\',  u'\\', u'\\',
                             u'x', u'\u00e9', 0xD83D, 0xDE00, 0xDC80, u'\n'};

// Up to five arguments of up to eleven characters of the alphabet.
args random_arguments(std::mt19937 &random) {
    args arguments(random() % 6);
    for (std::u16string &arg : arguments) {
        size_t length = random() % 12;
        for (size_t j = 0; j < length; j++)
            arg += alphabet[random() % std::size(alphabet)];
    }
    return arguments;
}

// Any argument vector, quoted, comes back whole: the splitter has no case
// that loses or adds a character.
TEST(split_command_line, round_trip) {
    std::mt19937 random(20080101);
    for (int round = 0; round < 5000; round++) {
        args original = random_arguments(random);
        std::u16string line = u"prog";
        for (const std::u16string &arg : original)
            line += (random() % 2 ? u"\t" : u" ") + quote(arg);
        args split = vopa::split_command_line(line, true);
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(split[0], u"prog");
        split.erase(split.begin());
        ASSERT_EQ(split, original) << "line: " << vopa::unix_from_utf16(line);
    }
}

// The layer's own quoting: as few quotes and backslashes as the splitting
// needs, which a reader of the command line (ps, a log) sees.
TEST(append_quoted_argument, cases) {
    const struct {
        const char16_t *arg, *quoted;
    } quoting[] = {
        {u"plain", u" plain"},
        {uR"(C:\dir\)", uR"( C:\dir\)"},
        {u"", uR"( "")"},
        {u"a b", uR"( "a b")"},
        {u"a\tb", u" \"a\tb\""},
        {uR"(a"b)", uR"( a\"b)"},
        {uR"(a\"b)", uR"( a\\\"b)"},
        {uR"(C:\my dir\)", uR"( "C:\my dir\\")"},
        {uR"(say "hi" now)", uR"( "say \"hi\" now")"},
        {u"a\nb", u" a\nb"},
    };
    for (const auto &q : quoting) {
        std::u16string line;
        vopa::append_quoted_argument(line, q.arg);
        EXPECT_EQ(line, q.quoted) << vopa::unix_from_utf16(q.arg);
    }
}

// Whatever the arguments, the splitting gives them back, each one whole.
TEST(append_quoted_argument, round_trip) {
    std::mt19937 random(19920401);
    for (int round = 0; round < 5000; round++) {
        args original = random_arguments(random);
        std::u16string line = u"prog";
        for (const std::u16string &arg : original)
            vopa::append_quoted_argument(line, arg);
        args split = vopa::split_command_line(line, true);
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(split[0], u"prog");
        split.erase(split.begin());
        ASSERT_EQ(split, original) << "line: " << vopa::unix_from_utf16(line);
    }
}

} // namespace
