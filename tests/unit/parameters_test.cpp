// The parameter string: the arguments behind the target quoted again, as the
// shell and the direct launch receive it.
#include <gtest/gtest.h>

#include <random>

#include "fake/fake.h"
#include "ntdll/ntdll.h"

namespace {

using args_t = std::vector<std::u16string>;

// A document the shell opens and an image for the direct launch, both in
// the current directory.
fake::world launch_world() {
    fake::world w;
    w.env[u"PATH"] = u"C:\\windows";
    w.env[u"PATHEXT"] = u".COM;.EXE";
    w.files[u"C:\\cwd\\report.txt"] = {};
    w.files[u"C:\\cwd\\tool.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
    w.shell_opens.insert(u"C:\\cwd\\report.txt");
    return w;
}

args_t with_target(const std::u16string &target, const args_t &args) {
    args_t all{target};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string shell_record(const std::string &params) {
    return "ShellExecuteExW(cbSize=112 fMask=0x00000500 hwnd=NULL verb=open "
           "file=C:\\cwd\\report.txt params=" +
           params + " dir=(null) show=1 class=(null)) -> TRUE";
}

// The command line that CreateProcessW received for tool.exe, cut out of
// its record by the fixed text on either side of it.
std::u16string command_line_of(const fake::result &r) {
    const std::string prefix = "CreateProcessW(C:\\cwd\\tool.exe, ";
    const std::string suffix = ", NULL, NULL, 0, 0x00000010, NULL, (null), cb=104 "
                               "flags=0x00000001 show=1 title=(null) machine=none) -> TRUE";
    auto calls = r.calls_to("CreateProcessW");
    if (calls.size() != 1)
        return u"<no single CreateProcessW>";
    const std::string &c = calls[0];
    if (!c.starts_with(prefix) || !c.ends_with(suffix))
        return u"<unexpected record: " + fake::utf16(c) + u">";
    return fake::utf16(c.substr(prefix.size(), c.size() - prefix.size() - suffix.size()));
}

struct parameter_case {
    args_t args;
    std::u16string expected;
};

// Each input argument is one element; the expected text is the whole
// parameter string.
const parameter_case parameter_cases[] = {
    {{}, u""},
    {{u""}, uR"("")"},
    {{u"a", u"b c"}, uR"(a "b c")"},
    {{u"a\tb"}, u"\"a\tb\""},
    {{uR"(a"b)"}, uR"(a\"b)"},
    {{uR"(a\"b)"}, uR"(a\\\"b)"},
    {{uR"(say "hi")"}, uR"("say \"hi\"")"},
    {{uR"(C:\dir\)"}, uR"(C:\dir\)"},
    {{uR"(C:\my dir\)"}, uR"("C:\my dir\\")"},
    {{uR"(a\\b c)"}, uR"("a\\b c")"},
    {{uR"(a"b\)"}, uR"(a\"b\)"},
    {{u"x", u"", u"y z", uR"(q")"}, uR"(x "" "y z" q\")"},
    {{u"\""}, uR"(\")"},
    {{std::u16string(8, u'\\') + u"\""}, std::u16string(17, u'\\') + u"\""},
    {{u"x " + std::u16string(9, u'\\')}, u"\"x " + std::u16string(18, u'\\') + u"\""},
    // Only blanks, quotes and backslashes matter: the rest is copied as is.
    {{u"\u00e9\u4e2d", u"\xd83d\xde00", u"\xdc80z"}, u"\u00e9\u4e2d \xd83d\xde00 \xdc80z"},
    {{u"/wait", u"\"title\""}, uR"(/wait \"title\")"},
};

TEST(ParameterString, TableReachesShellAndCommandLine) {
    fake::world w = launch_world();
    for (const parameter_case &c : parameter_cases) {
        std::string expected = fake::utf8(c.expected);
        SCOPED_TRACE("expected: " + expected);

        fake::result shell = fake::run_dorix(w, with_target(u"report.txt", c.args));
        EXPECT_EQ(shell.exit_code, 0);
        auto records = shell.calls_to("ShellExecuteExW");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], shell_record(expected));

        fake::result direct = fake::run_dorix(w, with_target(u"tool.exe", c.args));
        EXPECT_EQ(direct.exit_code, 0);
        EXPECT_EQ(command_line_of(direct), u"\"C:\\cwd\\tool.exe\" " + c.expected);
    }
}

// A parameter buffer that cannot be had leaves no string: the shell gets no
// parameters, and the direct launch the quoted name and one space.
TEST(ParameterString, FailedAllocationLeavesNoParameters) {
    fake::world w = launch_world();
    // 1 + (2 * 1 + 3) * 2 code units for "a" and "b".
    const size_t bytes = 11 * sizeof(WCHAR);
    for (const char16_t *target : {u"report.txt", u"tool.exe"}) {
        args_t args = with_target(target, {u"a", u"b"});
        long index = fake::allocation_index(w, args, bytes);
        ASSERT_GE(index, 0) << "no parameter buffer of " << bytes << " bytes";
        w.fail_allocation = index;
        fake::result r = fake::run_dorix(w, args);
        w.fail_allocation = -1;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        if (std::u16string_view(target) == u"report.txt") {
            auto records = r.calls_to("ShellExecuteExW");
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0], shell_record("(null)"));
        } else {
            EXPECT_EQ(command_line_of(r), u"\"C:\\cwd\\tool.exe\" ");
        }
    }
}

// One random argument: runs of backslashes and quotes mixed with blanks,
// letters, non-ASCII, surrogate pairs and the lone surrogates that stand for
// bytes that were not UTF-8. Two lone surrogates never stand side by side:
// the fake records the command line as Unix bytes, and two such bytes could
// read back as one valid UTF-8 character, which no real argument vector
// holds.
std::u16string random_argument(std::mt19937 &rng) {
    std::uniform_int_distribution<int> length(0, 12), kind(0, 9), run(1, 5);
    std::u16string arg;
    bool last_lone = false;
    for (int n = length(rng); n > 0; n--) {
        int k = kind(rng);
        bool lone = false;
        switch (k) {
        case 0:
        case 1:
            arg.append(size_t(run(rng)), u'\\');
            break;
        case 2:
        case 3:
            arg += u'"';
            break;
        case 4:
            arg += u' ';
            break;
        case 5:
            arg += u'\t';
            break;
        case 6:
            arg += char16_t(u'a' + rng() % 26);
            break;
        case 7:
            arg += (rng() % 2) ? u'\u00e9' : u'\u4e2d';
            break;
        case 8:
            arg += u"\xd83d";
            arg += char16_t(0xde00 + rng() % 0x50);
            break;
        default:
            if (last_lone) {
                arg += u'z';
            } else {
                arg += char16_t(0xdc80 + rng() % 0x80);
                lone = true;
            }
            break;
        }
        last_lone = lone;
    }
    return arg;
}

std::string hex_units(const std::u16string &s) {
    std::string out;
    char buffer[8];
    for (char16_t c : s) {
        snprintf(buffer, sizeof buffer, "%04x ", unsigned(c));
        out += buffer;
    }
    return out;
}

// Splitting the command line by the runtime's rules gives back the file and
// exactly the arguments, for many argument vectors.
TEST(ParameterString, RoundTripsThroughCommandLineSplitting) {
    fake::world w = launch_world();
    for (unsigned seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        args_t args;
        for (int n = int(rng() % 7); n > 0; n--)
            args.push_back(random_argument(rng));
        fake::result r = fake::run_dorix(w, with_target(u"tool.exe", args));
        std::vector<std::u16string> split = vopa::split_command_line(command_line_of(r), true);
        args_t expected = with_target(u"C:\\cwd\\tool.exe", args);
        if (split != expected) {
            std::string shown;
            for (const std::u16string &a : args)
                shown += "[" + hex_units(a) + "] ";
            ADD_FAILURE() << "seed " << seed << ": arguments " << shown << "\ncommand line "
                          << hex_units(command_line_of(r));
        }
    }
}

} // namespace
