// The program search: the lookups made in order, the trace line, and the
// file the launch goes on with.
#include <gtest/gtest.h>

#include "fake/fake.h"
#include "support/unit_run.h"

namespace {

using unit_support::run;

// Lookups as the fake records them.
std::string nothing(const std::string &path) {
    // A probe asks for name plus ".*", so one lookup tells whether trying extensions in that
    // directory is worthwhile. After this answer the expected lists hold no PATHEXT candidate for
    // the path: they go on with the next element or end.
    return "FindFirstFileW(" + path + ".*) -> nothing";
}
// The answer that lets the PATHEXT candidates follow, in list order. It promises no hit: ".*" also
// matches a file with no extension and files whose extension is not in the list, so "c:/x/foo"
// with only C:\x\foo present gets found and then two misses.
std::string found(const std::string &path) {
    return "FindFirstFileW(" + path + ".*) -> found";
}
// A candidate that does not exist. The path is the exact text the search built, including the
// letter case of the PATHEXT piece, because the expected lists are compared as whole strings.
std::string miss(const std::string &path) {
    return "GetFileAttributesW(" + path + ") -> INVALID";
}
// 0x80 is FILE_ATTRIBUTE_NORMAL, which the fake reports for the files that world_of adds with
// default attributes. A hit ends the search, so it is the last entry of a list that has one.
std::string hit(const std::string &path) {
    return "GetFileAttributesW(" + path + ") -> 0x00000080";
}
// 0x10 is FILE_ATTRIBUTE_DIRECTORY. The directory needs no entry of its own in the world: the file
// C:\cwd\data.d\inside makes C:\cwd\data.d exist.
std::string hit_directory(const std::string &path) {
    return "GetFileAttributesW(" + path + ") -> 0x00000010";
}

// What vopa_dbgstr_wn shows of an ASCII string.
std::string dbgstr(const std::string &s) {
    // The result keeps the L prefix and the double quotes, so C:\bin comes out as L"C:\\bin" with
    // the backslash doubled.
    std::string out = "L\"";
    for (char c : s) {
        // Only these two characters get an escape here. A test name with control or non-ASCII
        // characters would need more, as the real function writes those differently.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The whole expected stderr of a traced run, newline included. The single quotes belong to the
// message and stand outside those that dbgstr adds: a search for foo ends in for 'L"foo"'.
std::string trace_line(const std::string &search_path, const std::string &file_name) {
    return "0024:trace:dorix:search_path Searching in '" + dbgstr(search_path) + "' for '" +
           dbgstr(file_name) + "'\n";
}

// One run of the search and all that is expected of it. The tables fill it with designated
// initializers, which must follow the order of declaration, so a new field has to go where the
// existing tables still name their fields in order. The defaults describe a bare name searched
// along the two PATH directories.
struct search_case {
    const char *what = "";
    std::vector<std::string> args = {};
    const char *path = "C:\\windows;C:\\bin"; // nullptr: not set
    const char *pathext = ".COM;.EXE";        // nullptr: not set
    std::vector<std::string> files = {};
    // The trace's arguments: by default the search path of PATH above and
    // the name as typed.
    const char *trace_path = ".;C:\\windows;C:\\bin";
    // With nullptr, check takes the last argument. A name with a path has to set this, since the
    // trace then shows only its file part: "foo" for C:\x\foo.
    const char *trace_name = nullptr;
    std::vector<std::string> lookups = {};
    const char *launched = ""; // what GetBinaryTypeW is asked about
    bool reads_path = true;
};

// Builds the world of a case from nothing, so that no file or variable carries over from one case
// to the next. The strings are converted into the world, and the pointers in the case need to live
// only until this returns.
fake::world world_of(const search_case &c) {
    fake::world w;
    // A null pointer leaves the variable out, while "" sets it to an empty value. The tests expect
    // the same search from both, but they are different inputs and have separate cases.
    if (c.path)
        w.env[u"PATH"] = fake::utf16(c.path);
    if (c.pathext)
        w.env[u"PATHEXT"] = fake::utf16(c.pathext);
    for (const std::string &f : c.files)
        w.files[fake::utf16(f)] = {};
    // Turns on the trace channel whose line check expects on stderr. Without it r.err would lack
    // the search line and the comparison there would fail.
    w.unix_env["VOPADEBUG"] = "trace+dorix";
    return w;
}

// Filters the full call list instead of using calls_to for each function, because the order
// between the two kinds of lookup is part of what is tested. Other calls, such as GetFullPathNameW
// and FindClose, are left out.
std::vector<std::string> lookups_of(const fake::result &r) {
    std::vector<std::string> out;
    for (const std::string &c : r.calls)
        if (c.starts_with("GetFileAttributesW(") || c.starts_with("FindFirstFileW("))
            out.push_back(c);
    return out;
}

// The file the launch goes on with, from the one GetBinaryTypeW call.
std::string launched_of(const fake::result &r) {
    auto calls = r.calls_to("GetBinaryTypeW");
    // Text in angle brackets equals no expected file, so the comparison in the caller fails and
    // its message shows how many calls there were.
    if (calls.size() != 1)
        return "<" + std::to_string(calls.size()) + " GetBinaryTypeW calls>";
    const std::string &c = calls[0];
    // Searching from the end finds the separator before the result even if the file name itself
    // holds the same characters.
    size_t end = c.rfind(") -> ");
    // sizeof counts the terminating null of the literal, hence the 1 taken off: 16 - 1 gives the
    // 15 characters of the prefix. The same number is the start of the name and is subtracted from
    // end to get its length.
    return c.substr(sizeof "GetBinaryTypeW(" - 1, end - (sizeof "GetBinaryTypeW(" - 1));
}

// Every search handle that a probe opens is closed right after it.
void expect_probes_closed(const fake::result &r) {
    // This loop looks at the unfiltered calls, because "right after" means that no other call, not
    // even one that is not a lookup, may come between a found probe and its FindClose.
    for (size_t i = 0; i < r.calls.size(); i++)
        if (r.calls[i].starts_with("FindFirstFileW(") && r.calls[i].ends_with("-> found")) {
            // Guards the access to i + 1 when the probe is the last call of the run. The ASSERT
            // leaves only this helper; the calling test goes on.
            ASSERT_LT(i + 1, r.calls.size());
            EXPECT_EQ(r.calls[i + 1], "FindClose(find)");
        }
    // The loop above proves that no close is missing; the totals prove that none is left over, for
    // example one made after a probe that found nothing and has no handle.
    size_t found_probes = 0, closes = r.calls_to("FindClose").size();
    for (const std::string &l : lookups_of(r))
        found_probes += l.ends_with("-> found");
    EXPECT_EQ(closes, found_probes);
}

// Runs one case and compares the trace, the lookups, the launched file, the use of PATH and the
// closing of handles. They are EXPECTs, so one failing case still reports all its differences and
// the table goes on.
void check(const search_case &c) {
    SCOPED_TRACE(c.what);
    fake::result r = run(world_of(c), c.args);
    // The comparison covers all of stderr, so a second trace line or another message fails the
    // case too. The name is the last argument because options come before it, as in /d C:\other
    // foo; args must therefore not be empty.
    EXPECT_EQ(r.err, trace_line(c.trace_path, c.trace_name ? c.trace_name : c.args.back()));
    EXPECT_EQ(lookups_of(r), c.lookups);
    EXPECT_EQ(launched_of(r), c.launched);
    // Checked in both directions: a bare name must read PATH, and a name with a path must not.
    EXPECT_EQ(r.called("GetEnvironmentVariableW(PATH, 8190)"), c.reads_path);
    expect_probes_closed(r);
}

// notepad.txt.exe is there for the name notepad.txt, which has an extension but exists only with a
// second one appended. FailedCopyOfTheHit uses the same files.
const std::vector<std::string> example_files = {"C:\\windows\\notepad.exe",
                                                "C:\\windows\\notepad.txt.exe", "C:\\x\\foo.exe"};

// The current directory C:\cwd, PATH C:\windows;C:\bin, PATHEXT .COM;.EXE
// and the three files above.
TEST(Search, WorkedExamples) {
    // In each directory a name with an extension is tried first as it is, then come the ".*" probe
    // and the PATHEXT candidates. For notepad.txt: C:\cwd gives a miss and an empty probe;
    // C:\windows gives a miss, a found probe, a miss for .COM and a hit for .EXE. C:\bin is never
    // reached. A name without an extension skips the first step.
    const search_case cases[] = {
        {.what = "bare name found through PATHEXT",
         .args = {"notepad"},
         .lookups = {nothing("C:\\cwd\\notepad"), found("C:\\windows\\notepad"),
                     miss("C:\\windows\\notepad.COM"), hit("C:\\windows\\notepad.EXE")},
         .launched = "C:\\windows\\notepad.EXE"},
        {.what = "name with its extension",
         .args = {"notepad.exe"},
         .lookups = {miss("C:\\cwd\\notepad.exe"), nothing("C:\\cwd\\notepad.exe"),
                     hit("C:\\windows\\notepad.exe")},
         .launched = "C:\\windows\\notepad.exe"},
        {.what = "an extension, then a second one appended",
         .args = {"notepad.txt"},
         .lookups = {miss("C:\\cwd\\notepad.txt"), nothing("C:\\cwd\\notepad.txt"),
                     miss("C:\\windows\\notepad.txt"), found("C:\\windows\\notepad.txt"),
                     miss("C:\\windows\\notepad.txt.COM"), hit("C:\\windows\\notepad.txt.EXE")},
         .launched = "C:\\windows\\notepad.txt.EXE"},
        {.what = "name with a path",
         .args = {"C:\\x\\foo"},
         .trace_path = "C:\\x\\",
         .trace_name = "foo",
         .lookups = {found("C:\\x\\foo"), miss("C:\\x\\foo.COM"), hit("C:\\x\\foo.EXE")},
         .launched = "C:\\x\\foo.EXE",
         .reads_path = false},
        {.what = "a '.' in the directory part makes no extension",
         .args = {"x\\y.z\\foo"},
         .trace_path = "C:\\cwd\\x\\y.z\\",
         .trace_name = "foo",
         .lookups = {nothing("C:\\cwd\\x\\y.z\\foo")},
         .launched = "x\\y.z\\foo",
         .reads_path = false},
        {.what = "not found anywhere",
         .args = {"foo"},
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\windows\\foo"), nothing("C:\\bin\\foo")},
         .launched = "foo"},
    };
    // Taken by value, since the shared files are filled in here and the table is const. A files
    // list written in this table would be overwritten.
    for (search_case c : cases) {
        c.files = example_files;
        check(c);
    }
}

// Edge cases of PATHEXT, of quotes and empty elements in PATH, and of names that carry a path.
// Where a case places a second file elsewhere, that file is a decoy: a search in the wrong
// directory would hit it and change both the lookups and the launched name.
TEST(Search, FurtherCases) {
    const search_case cases[] = {
        // The default list, in its own case: the file's spelling is not the
        // candidate's.
        {.what = "PATHEXT unset",
         .args = {"notepad"},
         .pathext = nullptr,
         .files = {"C:\\windows\\NOTEPAD.EXE"},
         .lookups = {nothing("C:\\cwd\\notepad"), found("C:\\windows\\notepad"),
                     miss("C:\\windows\\notepad.bat"), miss("C:\\windows\\notepad.com"),
                     miss("C:\\windows\\notepad.cmd"), hit("C:\\windows\\notepad.exe")},
         .launched = "C:\\windows\\notepad.exe"},
        {.what = "PATHEXT empty is the default list",
         .args = {"tool"},
         .pathext = "",
         .files = {"C:\\bin\\tool.cmd"},
         .lookups = {nothing("C:\\cwd\\tool"), nothing("C:\\windows\\tool"), found("C:\\bin\\tool"),
                     miss("C:\\bin\\tool.bat"), miss("C:\\bin\\tool.com"),
                     hit("C:\\bin\\tool.cmd")},
         .launched = "C:\\bin\\tool.cmd"},
        {.what = "an empty piece tries the name as it is",
         .args = {"tool"},
         .pathext = ".exe;;.bat",
         .files = {"C:\\windows\\tool.bat"},
         .lookups = {nothing("C:\\cwd\\tool"), found("C:\\windows\\tool"),
                     miss("C:\\windows\\tool.exe"), miss("C:\\windows\\tool"),
                     hit("C:\\windows\\tool.bat")},
         .launched = "C:\\windows\\tool.bat"},
        {.what = "an empty piece hits a file without extension",
         .args = {"tool"},
         .pathext = ".exe;;.bat",
         .files = {"C:\\windows\\tool"},
         .lookups = {nothing("C:\\cwd\\tool"), found("C:\\windows\\tool"),
                     miss("C:\\windows\\tool.exe"), hit("C:\\windows\\tool")},
         .launched = "C:\\windows\\tool"},
        {.what = "a final ';' tries the name as it is last",
         .args = {"tool"},
         .pathext = ".COM;",
         .files = {"C:\\bin\\tool"},
         .lookups = {nothing("C:\\cwd\\tool"), nothing("C:\\windows\\tool"), found("C:\\bin\\tool"),
                     miss("C:\\bin\\tool.COM"), hit("C:\\bin\\tool")},
         .launched = "C:\\bin\\tool"},
        {.what = "a quoted element keeps its ';'",
         .args = {"foo"},
         .path = "\"C:\\a;b\";C:\\bin",
         .files = {"C:\\a;b\\foo.exe"},
         .trace_path = ".;\"C:\\a;b\";C:\\bin",
         .lookups = {nothing("C:\\cwd\\foo"), found("C:\\a;b\\foo"), miss("C:\\a;b\\foo.COM"),
                     hit("C:\\a;b\\foo.EXE")},
         .launched = "C:\\a;b\\foo.EXE"},
        {.what = "a quote at the end alone goes",
         .args = {"foo"},
         .path = "C:\\q\"",
         .trace_path = ".;C:\\q\"",
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\q\\foo")},
         .launched = "foo"},
        {.what = "a quote at the start alone goes",
         .args = {"foo"},
         .path = "\"C:\\q",
         .trace_path = ".;\"C:\\q",
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\q\\foo")},
         .launched = "foo"},
        {.what = "inner quotes stay",
         .args = {"foo"},
         .path = "C:\\\"q\"\\r",
         .trace_path = ".;C:\\\"q\"\\r",
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\\"q\"\\r\\foo")},
         .launched = "foo"},
        {.what = "an element ending in a backslash gets no second one",
         .args = {"notepad"},
         .path = "C:\\",
         .files = {"C:\\notepad.exe"},
         .trace_path = ".;C:\\",
         .lookups = {nothing("C:\\cwd\\notepad"), found("C:\\notepad"), miss("C:\\notepad.COM"),
                     hit("C:\\notepad.EXE")},
         .launched = "C:\\notepad.EXE"},
        {.what = "empty elements and an element of a quote alone are misses",
         .args = {"foo"},
         .path = ";;\"",
         .trace_path = ".;;;\"",
         .lookups = {nothing("C:\\cwd\\foo")},
         .launched = "foo"},
        {.what = "empty elements before a directory",
         .args = {"foo"},
         .path = ";;C:\\bin;",
         .trace_path = ".;;;C:\\bin;",
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\bin\\foo")},
         .launched = "foo"},
        {.what = "PATH unset: the current directory alone",
         .args = {"foo"},
         .path = nullptr,
         .trace_path = ".",
         .lookups = {nothing("C:\\cwd\\foo")},
         .launched = "foo"},
        {.what = "PATH empty: the current directory alone",
         .args = {"foo"},
         .path = "",
         .trace_path = ".",
         .lookups = {nothing("C:\\cwd\\foo")},
         .launched = "foo"},
        {.what = "/d plays no part in the search",
         .args = {"/d", "C:\\other", "foo"},
         .files = {"C:\\other\\foo.exe"},
         .lookups = {nothing("C:\\cwd\\foo"), nothing("C:\\windows\\foo"), nothing("C:\\bin\\foo")},
         .launched = "foo"},
        {.what = "a document in the current directory is a hit",
         .args = {"report.txt"},
         .files = {"C:\\cwd\\report.txt", "C:\\windows\\report.txt"},
         .lookups = {hit("C:\\cwd\\report.txt")},
         .launched = "C:\\cwd\\report.txt"},
        {.what = "a directory of that name is a hit",
         .args = {"data.d"},
         .files = {"C:\\cwd\\data.d\\inside"},
         .lookups = {hit_directory("C:\\cwd\\data.d")},
         .launched = "C:\\cwd\\data.d"},
        {.what = "a name with a path is never searched along PATH",
         .args = {"C:\\empty\\notepad"},
         .files = {"C:\\windows\\notepad.exe"},
         .trace_path = "C:\\empty\\",
         .trace_name = "notepad",
         .lookups = {nothing("C:\\empty\\notepad")},
         .launched = "C:\\empty\\notepad",
         .reads_path = false},
        {.what = "a file only without extension is not found; the name stays as typed",
         .args = {"c:/x/foo"},
         .files = {"C:\\x\\foo"},
         .trace_path = "c:\\x\\",
         .trace_name = "foo",
         .lookups = {found("c:\\x\\foo"), miss("c:\\x\\foo.COM"), miss("c:\\x\\foo.EXE")},
         .launched = "c:/x/foo",
         .reads_path = false},
        {.what = "a drive-relative name has a path",
         .args = {"C:foo"},
         .files = {"C:\\cwd\\foo.com"},
         .trace_path = "C:\\cwd\\",
         .trace_name = "foo",
         .lookups = {found("C:\\cwd\\foo"), hit("C:\\cwd\\foo.COM")},
         .launched = "C:\\cwd\\foo.COM",
         .reads_path = false},
        // The directory of a name with a path is one, whatever it holds:
        // split at ';', it would lead to another program.
        {.what = "a name with a path whose directory holds ';' is searched there",
         .args = {"C:\\a;b\\tool"},
         .files = {"C:\\a;b\\tool.exe", "C:\\cwd\\b\\tool.exe", "C:\\a\\tool.exe"},
         .trace_path = "C:\\a;b\\",
         .trace_name = "tool",
         .lookups = {found("C:\\a;b\\tool"), miss("C:\\a;b\\tool.COM"), hit("C:\\a;b\\tool.EXE")},
         .launched = "C:\\a;b\\tool.EXE",
         .reads_path = false},
        {.what = "a name with a path whose directory holds ';' and nothing there",
         .args = {"C:\\a;b\\tool"},
         .files = {"C:\\cwd\\b\\tool.exe", "C:\\a\\tool.exe"},
         .trace_path = "C:\\a;b\\",
         .trace_name = "tool",
         .lookups = {nothing("C:\\a;b\\tool")},
         .launched = "C:\\a;b\\tool",
         .reads_path = false},
        {.what = "a name with a path keeps the quotes of its directory",
         .args = {"C:\\\"a;b\"\\tool.exe"},
         .files = {"C:\\\"a;b\"\\tool.exe", "C:\\a;b\\tool.exe"},
         .trace_path = "C:\\\"a;b\"\\",
         .trace_name = "tool.exe",
         .lookups = {hit("C:\\\"a;b\"\\tool.exe")},
         .launched = "C:\\\"a;b\"\\tool.exe",
         .reads_path = false},
    };
    // Unlike the worked examples, these cases bring their own files, so no copy is needed.
    for (const search_case &c : cases)
        check(c);
}

// A bare name of 259 characters is searched; one of 260 ends the search
// before PATHEXT is read or anything is traced.
TEST(Search, BareNameLengthLimit) {
    // Default PATH and PATHEXT and no files, so neither length can end in a hit.
    fake::world w = world_of({});
    // With its terminator a name of 259 characters exactly fills a buffer of MAX_PATH, which is
    // 260; one more does not fit.
    for (size_t length : {259u, 260u}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n');
        fake::result r = run(w, {name});
        bool searched = length == 259;
        // Expected for both lengths: PATH is read before the length of the name ends the search.
        EXPECT_TRUE(r.called("GetEnvironmentVariableW(PATH, 8190)"));
        EXPECT_EQ(r.called("GetEnvironmentVariableW(PATHEXT, 8192)"), searched);
        EXPECT_EQ(r.err, searched ? trace_line(".;C:\\windows;C:\\bin", name) : "");
        // Each element is tried, and its candidates find no room.
        EXPECT_EQ(r.called("GetFullPathNameW(., 260)"), searched);
        EXPECT_EQ(r.called("GetFullPathNameW(C:\\windows, 260)"), searched);
        EXPECT_EQ(lookups_of(r), std::vector<std::string>{});
        // Too long or merely not found, the launch goes on with the name as typed.
        EXPECT_EQ(launched_of(r), name);
    }
}

// PATH fills the 8190 code units behind ".;" with 8189 characters and its
// terminator; one more and only the current directory is searched.
TEST(Search, PathLengthLimit) {
    for (size_t length : {8189u, 8190u}) {
        SCOPED_TRACE(length);
        // C:\bin has 6 characters, so the string is exactly length long. The semicolons in front,
        // 8183 of them for the shorter PATH, are empty elements that cause no lookup, and the one
        // real directory stands at the very end, where a truncated PATH would lose it.
        std::string path = std::string(length - 6, ';') + "C:\\bin";
        fake::world w = world_of({.path = path.c_str(), .files = {"C:\\bin\\foo.exe"}});
        fake::result r = run(w, {"foo"});
        if (length == 8189) {
            EXPECT_EQ(lookups_of(r), (std::vector<std::string>{
                                         nothing("C:\\cwd\\foo"), found("C:\\bin\\foo"),
                                         miss("C:\\bin\\foo.COM"), hit("C:\\bin\\foo.EXE")}));
            EXPECT_EQ(launched_of(r), "C:\\bin\\foo.EXE");
        } else {
            // A PATH that does not fit counts as a whole as not set. The trace shows "." alone,
            // and the program in C:\bin is not found although it exists.
            EXPECT_EQ(r.err, trace_line(".", "foo"));
            EXPECT_EQ(lookups_of(r), std::vector<std::string>{nothing("C:\\cwd\\foo")});
            EXPECT_EQ(launched_of(r), "foo");
        }
    }
}

// What finds no room in a buffer of MAX_PATH is a miss of its element, and
// the search goes on with the next one.
TEST(Search, OverlongPiecesAreMisses) {
    // The lengths are chosen around MAX_PATH, where 259 characters and a terminator still fit. For
    // the two directories, "\foo.*" adds 6 characters: 253 + 6 = 259 is probed, 254 + 6 = 260 is
    // not.
    const std::string d250(250, 'd');
    const std::string element_260 = "C:\\" + std::string(257, 'e');
    // The element itself fits, but no file name can be added to it, so it fails one step later
    // than element_260: its full path may be asked for, a probe may not.
    const std::string element_259 = "C:\\" + std::string(256, 'e');
    const std::string relative_254(254, 'r');
    const std::string dir_253 = "C:\\" + d250;       // probe of 259 characters
    const std::string dir_254 = "C:\\" + d250 + "d"; // probe of 260
    // The directory is short; the file part alone is over the limit, and the run makes no lookup
    // at all.
    const std::string long_file = "C:\\x\\" + std::string(260, 'f');
    const std::string long_full = "C:\\" + std::string(8190, 'a');
    // Where the search goes on to: the program in C:\bin.
    const std::vector<std::string> found_in_bin = {nothing("C:\\cwd\\foo"), found("C:\\bin\\foo"),
                                                   miss("C:\\bin\\foo.COM"),
                                                   hit("C:\\bin\\foo.EXE")};
    const std::string in_bin = "C:\\bin\\foo.EXE";
    struct overlong_case {
        const char *what;
        std::string path;
        std::string name;
        std::vector<std::string> lookups;
        std::string launched;
        // The start of a call record, without the closing parenthesis, so that it matches whatever
        // follows the path. Empty when the case has no such call to rule out.
        std::string not_called; // a call the search must not make
    };
    // The quoted element is measured with its quotes: 259 + 2 = 261 characters are too many, so
    // not even the full path of the text between them is asked for. The last two cases fail on the
    // name itself, and no element of PATH can help.
    const overlong_case cases[] = {
        {"element of 260 characters", element_260 + ";C:\\bin", "foo", found_in_bin, in_bin,
         "GetFullPathNameW(" + element_260},
        {"element of 259 characters, candidate too long", element_259 + ";C:\\bin", "foo",
         found_in_bin, in_bin, "FindFirstFileW(" + element_259},
        {"quoted element of 261 characters", "\"" + element_259 + "\";C:\\bin", "foo", found_in_bin,
         in_bin, "GetFullPathNameW(" + element_259},
        {"relative element whose full path does not fit", relative_254 + ";C:\\bin", "foo",
         found_in_bin, in_bin, "FindFirstFileW(C:\\cwd\\" + relative_254},
        {"probe of 259 characters is made",
         dir_253 + ";C:\\bin",
         "foo",
         {nothing("C:\\cwd\\foo"), nothing(dir_253 + "\\foo"), found("C:\\bin\\foo"),
          miss("C:\\bin\\foo.COM"), hit("C:\\bin\\foo.EXE")},
         "C:\\bin\\foo.EXE",
         ""},
        {"probe of 260 characters is not", dir_254 + ";C:\\bin", "foo", found_in_bin, in_bin,
         "FindFirstFileW(" + dir_254},
        {"file part of 260 characters", "C:\\bin", long_file, {}, long_file, "FindFirstFileW("},
        {"full path longer than the search path",
         "C:\\bin",
         long_full,
         {},
         long_full,
         "FindFirstFileW("},
    };
    for (const overlong_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The program in C:\bin is present in all cases, so an overlong element that stopped the
        // search would show as a missing hit.
        fake::world w = world_of({.path = c.path.c_str(), .files = {"C:\\bin\\foo.exe"}});
        fake::result r = run(w, {c.name});
        EXPECT_EQ(lookups_of(r), c.lookups);
        EXPECT_EQ(launched_of(r), c.launched);
        // The lookups already rule out a forbidden probe; this also catches GetFullPathNameW,
        // which lookups_of does not list.
        if (!c.not_called.empty()) {
            EXPECT_FALSE(r.called(c.not_called));
        }
    }
}

// A hit whose copy cannot be had ends the run with message 103, the text
// of ERROR_OUTOFMEMORY and the name as it was passed in.
TEST(Search, FailedCopyOfTheHit) {
    struct copy_case {
        std::string name;
        std::string hit; // the candidate that _wcsdup copies
    };
    // One bare name and one with a path. In the second the hit is spelled with backslashes and an
    // extension, which shows that the message uses the argument and not the candidate.
    const copy_case cases[] = {
        {"notepad", "C:\\windows\\notepad.EXE"},
        {"c:/x/foo", "c:\\x\\foo.EXE"},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::world w = world_of({.files = example_files});
        // Takes out the trace setting that world_of put in; this test looks only at the normal
        // output.
        w.unix_env.clear();
        // The text names its insert, so that the output shows the name.
        w.messages[ERROR_OUTOFMEMORY] = u"Out of memory for %1.\n";
        std::vector<std::u16string> args{fake::utf16(c.name)};
        // The copy is found by its size, terminator included: C:\windows\notepad.EXE has 22
        // characters, so (22 + 1) * 2 = 46 bytes. The index holds only for the same world and
        // arguments, which is why both are set up before this and used unchanged for the run.
        long index = fake::allocation_index(w, args, (c.hit.size() + 1) * sizeof(WCHAR));
        ASSERT_GE(index, 0);
        w.fail_allocation = index;
        fake::result r = fake::run_dorix(w, args);
        EXPECT_EQ(r.exit_code, 1);
        // The message text ends in a newline of its own and the program adds another, hence the
        // two at the end.
        EXPECT_EQ(r.out, fake::utf8(w.strings[103]) + ": Out of memory for " + c.name + ".\n\n");
        // Shows that the search had succeeded and only the copy failed; the next check shows that
        // the launch did not go on with another name.
        EXPECT_TRUE(r.called("GetFileAttributesW(" + c.hit + ") -> 0x00000080"));
        EXPECT_FALSE(r.called("GetBinaryTypeW("));
    }
}

} // namespace
