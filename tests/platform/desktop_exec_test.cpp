// A desktop file's Exec line expanded as GLib expands it, without GIO: the
// field codes, the quoting of their values, the default %f, and the
// shell-like splitting of the line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell32/desktop_exec.h"

namespace {

using words = std::vector<std::string>;

// An expected nullopt means that the line as a whole is refused, as for an open quote, a trailing
// backslash or a line without any word. An empty word is a different thing: '' yields one.
struct split_case {
    const char *line;
    std::optional<words> expected;
};

// Quotes join with the text around them, so a'b c'd is the one word "ab cd". A '#' starts a
// comment after a blank, up to the line feed, but is plain text inside a word and also after a
// tab.
TEST(split_shell_words, AsGLibSplitsTheLine) {
    const split_case cases[] = {
        {"rec", words{"rec"}},
        {"  rec \t a\nb  ", words{"rec", "a", "b"}},
        {"rec 'a  b' \"c  d\"", words{"rec", "a  b", "c  d"}},
        {"rec a'b c'd", words{"rec", "ab cd"}},
        {"rec '' \"\"", words{"rec", "", ""}},
        {R"(rec 'a\b' "\$ \` \" \\ \x")", words{"rec", R"(a\b)", R"($ ` " \ \x)"}},
        {R"(rec a\ b \' \")", words{"rec", "a b", "'", "\""}},
        {"rec a\\\nb", words{"rec", "ab"}},
        {"rec \"a\\\nb\"", words{"rec", "ab"}},
        {"rec #comment a\nb", words{"rec", "b"}},
        {"rec a#b", words{"rec", "a#b"}},
        {"rec\t#b", words{"rec", "#b"}},
        {"#only a comment", std::nullopt},
        {"rec 'open", std::nullopt},
        {"rec \"open", std::nullopt},
        {"rec ends\\", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"caf\xc3\xa9 \xff\xfe", words{"caf\xc3\xa9", "\xff\xfe"}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(vopa::split_shell_words(c.line), c.expected);
    }
}

TEST(shell_quote, SplitsBackToItself) {
    // The "x " in front puts each quoted text after a blank, where a bare "#x" would be dropped as
    // a comment and a bare empty text would yield no word.
    for (std::string text : {"", "plain", "it's", "''", "a b\tc\nd", "$HOME `x` \"q\" \\", "#x"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(vopa::split_shell_words("x " + vopa::shell_quote(text)), (words{"x", text}));
    }
}

// P and U name the same file and must change together. The blank in the directory shows whether a
// path stays one word, and its %20 whether a path or a URI was handed over.
constexpr const char *P = "/home/u/my docs/report.txt";
constexpr const char *U = "file:///home/u/my%20docs/report.txt";

// The members with defaults come last and are filled by position, so a case that sets the icon
// must also spell out path, uri and no_fuse.
struct exec_case {
    const char *name;
    const char *exec;
    // The placeholders are filled in from the case's own path and uri before the comparison.
    std::optional<words> expected; // {path}, {uri}: the target's
    const char *path = P;
    const char *uri = U;
    bool no_fuse = false;
    const char *icon = "rec-icon";
};

// A %u or %U yields the path where the target has one, and the URI where no_fuse is set, the URI
// has a fragment or the path is empty. The first file code takes the target and later ones yield
// nothing. Without such a code the path is added at the end, so "%m" alone leaves just the path.
// Values are quoted before the line is split, which is why "%f" in double quotes keeps literal
// single quotes. The icon brings two words, so x%iy becomes "x--icon" and "rec-icony".
TEST(expand_exec_line, AsGLibExpandsIt) {
    const exec_case cases[] = {
        {"file", "rec %f", words{"rec", "{path}"}},
        {"files", "rec %F", words{"rec", "{path}"}},
        {"URI as the path", "rec %u", words{"rec", "{path}"}},
        {"URIs as the paths", "rec %U", words{"rec", "{path}"}},
        {"URI of X-GIO-NoFuse", "rec %u", words{"rec", "{uri}"}, P, U, true},
        {"URI with a fragment", "rec %u", words{"rec", "{uri}"}, "/a/b.html",
         "file:///a/b.html#top"},
        {"URL of another scheme", "rec %u", words{"rec", "{uri}"}, "", "https://example.org/a%20b"},
        {"URL to a file code", "rec %f", words{"rec"}, "", "https://example.org/"},
        {"no code: as %f", "rec --new", words{"rec", "--new", "{path}"}},
        {"no code, a URL", "rec", words{"rec"}, "", "https://example.org/"},
        {"only the first code takes the file", "rec %f %u %F", words{"rec", "{path}"}},
        {"code inside a word", "rec --file=%f", words{"rec", "--file={path}"}},
        {"code inside double quotes keeps the quotes", "rec \"%f\"", words{"rec", "'{path}'"}},
        {"quote in the file", "rec %f", words{"rec", "/tmp/it's here"}, "/tmp/it's here",
         "file:///tmp/it's%20here"},
        {"directory and name (deprecated)", "rec %d", words{"rec", "/home/u/my docs"}},
        {"name (deprecated)", "rec %n", words{"rec", "report.txt"}},
        {"icon", "rec %i", words{"rec", "--icon", "rec-icon", "{path}"}},
        {"no icon", "rec %i", words{"rec", "{path}"}, P, U, false, ""},
        {"icon inside a word", "rec x%iy", words{"rec", "x--icon", "rec-icony", "{path}"}},
        {"name and desktop file", "rec %c %k",
         words{"rec", "Rec Editor", "/apps/rec.desktop", "{path}"}},
        {"percent", "rec 100%% %m %z %", words{"rec", "100%", "%", "{path}"}},
        {"does not split", "rec 'open %f", std::nullopt},
        {"no word", "%m", words{"{path}"}},
    };
    for (const exec_case &c : cases) {
        SCOPED_TRACE(c.name);
        vopa::desktop_entry app;
        app.exec = c.exec;
        app.has_exec = true;
        app.name = "Rec Editor";
        app.filename = "/apps/rec.desktop";
        app.icon = c.icon;
        app.no_fuse = c.no_fuse;
        vopa::exec_target target = {c.path, c.uri};
        // A copy, as the cases are const and the placeholders are replaced in place. A nullopt
        // stays as it is and expects the expansion to fail.
        std::optional<words> expected = c.expected;
        if (expected)
            for (std::string &word : *expected) {
                // {path} may stand inside a word: "--file={path}" becomes "--file=" and the path,
                // the 6 being the placeholder's length.
                if (word.find("{path}") != word.npos)
                    word.replace(word.find("{path}"), 6, c.path);
                // {uri} counts only as a whole word.
                if (word == "{uri}")
                    word = c.uri;
            }
        EXPECT_EQ(vopa::expand_exec_line(app, &target), expected);
    }
}

// With a null target both codes vanish and no path is added at the end.
TEST(expand_exec_line, WithoutATarget) {
    vopa::desktop_entry app;
    app.exec = "rec %f %U --x";
    EXPECT_EQ(vopa::expand_exec_line(app, nullptr), (words{"rec", "--x"}));
}

// This goes by the letter of the code and not by what the expansion hands over: "rec %u" does not
// take files, although a local target reaches it as a path. Other codes such as %i count for
// neither.
TEST(exec_takes, AsGIOTellsIt) {
    EXPECT_TRUE(vopa::exec_takes_files("rec %f"));
    EXPECT_TRUE(vopa::exec_takes_files("rec %F"));
    EXPECT_FALSE(vopa::exec_takes_files("rec %u"));
    EXPECT_TRUE(vopa::exec_takes_uris("rec %u"));
    EXPECT_TRUE(vopa::exec_takes_uris("rec %U"));
    EXPECT_FALSE(vopa::exec_takes_uris("rec %f %i"));
}

} // namespace
