// The Unix path translation: "\\?\unix" + the path opened, its final path
// made the file to launch and its folder the working directory.
#include <gtest/gtest.h>

#include "fake/fake.h"
#include "support/unit_run.h"

namespace {

using calls_t = std::vector<std::string>;
using unit_support::hex;
using unit_support::run;

std::string open_call(const std::string &unix_path, bool opens = true) {
    return "CreateFileW(\\\\?\\unix" + unix_path +
           ", 0x80000000, 3, NULL, 3, 0x02000000, NULL) -> " + (opens ? "handle" : "INVALID");
}

std::string final_path_call(size_t size, size_t result) {
    return "GetFinalPathNameByHandleW(" + std::to_string(size) + ", 0) -> " +
           std::to_string(result);
}

// The calls of the translation, in order.
calls_t translation_calls(const fake::result &r) {
    calls_t out;
    for (const std::string &c : r.calls)
        if (c.starts_with("CreateFileW(") || c.starts_with("GetFinalPathNameByHandleW(") ||
            c.starts_with("CloseHandle("))
            out.push_back(c);
    return out;
}

bool searched(const fake::result &r) {
    return r.called("GetEnvironmentVariableW(PATH") || r.called("GetFullPathNameW(") ||
           r.called("FindFirstFileW(") || r.called("GetFileAttributesW(");
}

std::string shell_call(DWORD mask, const std::string &file, const std::string &params,
                       const std::string &dir, const std::string &cls) {
    return unit_support::shell_execute_record(mask, file, params, dir, 1, cls, true);
}

// A final-path query: the size passed and the length answered.
struct query {
    size_t size, result;
};

// The translation's calls: the open, the final-path queries, the close.
calls_t opened_and_queried(const std::string &unix_path, const std::vector<query> &queries) {
    calls_t calls = {open_call(unix_path)};
    for (const query &q : queries)
        calls.push_back(final_path_call(q.size, q.result));
    calls.push_back("CloseHandle()");
    return calls;
}

struct translation_case {
    const char *what;
    std::vector<std::string> args;
    std::string unix_path;
    std::string file; // the final path without its "\\?\", which the shell gets and opens
    std::vector<query> queries;
    std::string dir;
    DWORD mask = 0x100;
    std::string params = "";
    std::string cls = "(null)";
};

// Each translated target goes to the shell, which opens it; the search
// never runs.
TEST(UnixPath, Translation) {
    const translation_case cases[] = {
        {"a document",
         {"/unix", "/home/u/doc.txt", "a b"},
         "/home/u/doc.txt",
         "Z:\\home\\u\\doc.txt",
         {{24, 21}},
         "Z:\\home\\u",
         0x100,
         "\"a b\""},
        {"/progIDOpen keeps its class",
         {"/progIDOpen", "org.example.Editor", "/x/y"},
         "/x/y",
         "D:\\x\\y",
         {{13, 10}},
         "D:\\x",
         0x101,
         "",
         "org.example.Editor"},
        {"a directory: its parent is the working directory",
         {"/unix", "/srv/data"},
         "/srv/data",
         "D:\\srv\\data",
         {{18, 15}},
         "D:\\srv"},
        {"a file at a drive's root",
         {"/unix", "/run.exe"},
         "/run.exe",
         "D:\\run.exe",
         {{17, 14}},
         "D:\\"},
        {"/d keeps its directory",
         {"/d", "C:\\work", "/unix", "/x/y"},
         "/x/y",
         "D:\\x\\y",
         {{13, 10}},
         "C:\\work"},
        {"only SEE_MASK_FLAG_NO_UI is cleared",
         {"/wait", "/unix", "/x/y"},
         "/x/y",
         "D:\\x\\y",
         {{13, 10}},
         "D:\\x",
         0x140},
        {"a drive's root itself: it is its own working directory",
         {"/unix", "/mnt/d"},
         "/mnt/d",
         "D:\\",
         {{15, 7}},
         "D:\\"},
        {"an answer that just fits", {"/unix", "/abc"}, "/abc", "D:\\a\\c.t", {{13, 12}}, "D:\\a"},
        // The query is made again with the size it reported.
        {"an answer one longer",
         {"/unix", "/abc"},
         "/abc",
         "D:\\ab\\c.t",
         {{13, 14}, {14, 13}},
         "D:\\ab"},
        {"a long answer for a short path",
         {"/unix", "/l"},
         "/l",
         "D:\\a\\long\\way\\to\\file.txt",
         {{11, 30}, {30, 29}},
         "D:\\a\\long\\way\\to"},
    };
    for (const translation_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world w = unit_support::search_world();
        w.unix_files[fake::utf16(c.unix_path)] = fake::utf16("\\\\?\\" + c.file);
        w.shell_opens.insert(fake::utf16(c.file));
        fake::result r = run(w, c.args);
        EXPECT_EQ(translation_calls(r), opened_and_queried(c.unix_path, c.queries));
        EXPECT_EQ(r.calls_to("ShellExecuteExW"),
                  calls_t{shell_call(c.mask, c.file, c.params, c.dir, c.cls)});
        EXPECT_FALSE(searched(r));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// An executable image reached through its Unix path starts in its folder.
TEST(UnixPath, ImageStartsInItsFolder) {
    fake::world w = unit_support::search_world();
    w.unix_files[u"/opt/tool/run"] = u"\\\\?\\D:\\apps\\tool\\run.exe";
    w.files[u"D:\\apps\\tool\\run.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
    fake::result r = run(w, {"/unix", "/opt/tool/run", "x"});
    EXPECT_EQ(
        r.calls_to("CreateProcessW"),
        calls_t{"CreateProcessW(D:\\apps\\tool\\run.exe, \"D:\\apps\\tool\\run.exe\" x, NULL, "
                "NULL, 0, 0x00000010, NULL, D:\\apps\\tool, cb=104 flags=0x00000001 show=1 "
                "title=(null) machine=none) -> TRUE"});
    EXPECT_FALSE(searched(r));
    EXPECT_EQ(r.exit_code, 0);
}

// A final-path query that fails, or answers no "\\?\" drive path, leaves
// nothing a Windows program could be given: exactly message 104, as for a
// file that cannot be opened, once the handle is closed.
TEST(UnixPath, NoDrivePathIsMessage104) {
    struct answer_case {
        const char *what;
        std::string answer; // empty: the query fails
        std::vector<query> queries;
    };
    const answer_case cases[] = {
        {"a failed query", "", {{13, 0}}},
        {"an answer without a drive letter", "\\\\?\\UNC\\server\\share\\x", {{13, 23}, {23, 22}}},
        {"an answer of 6 characters", "\\\\?\\D:", {{13, 6}}},
        {"a drive-relative answer", "\\\\?\\D:x\\y", {{13, 9}}},
        {"an answer without the long prefix", "D:\\x\\y\\zz", {{13, 9}}},
        {"the device namespace", "\\\\.\\D:\\x\\y", {{13, 10}}},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world w = unit_support::search_world();
        w.unix_files[u"/x/y"] = fake::utf16(c.answer);
        w.final_path_fails = c.answer.empty();
        w.shell_opens.insert(u"\\\\?\\unix/x/y");
        w.shell_opens.insert(fake::utf16(c.answer));
        fake::result r = run(w, {"/unix", "/x/y"});
        EXPECT_EQ(translation_calls(r), opened_and_queried("/x/y", c.queries));
        EXPECT_EQ(r.out, "Could not translate the specified Unix filename to a DOS filename.");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.exited);
        EXPECT_FALSE(searched(r));
        EXPECT_FALSE(r.called("GetBinaryTypeW("));
        EXPECT_FALSE(r.called("ShellExecuteExW("));
    }
}

// Targets that are not translated go through the program search.
TEST(UnixPath, NotTranslated) {
    struct plain_case {
        std::vector<std::string> args;
        std::string probe; // the search's first probe
        std::string file;  // what the shell gets
        DWORD mask;
    };
    const plain_case cases[] = {
        {{"/unix", "x/y"}, "FindFirstFileW(C:\\cwd\\x\\y.*)", "x/y", 0x500},
        {{"/unix", "\\x\\y"}, "FindFirstFileW(C:\\x\\y.*)", "\\x\\y", 0x500},
        {{"/progIDOpen", "cls", "doc.txt"}, "FindFirstFileW(C:\\cwd\\doc.txt.*)", "doc.txt", 0x501},
        {{"/exec", "/x/y"}, "FindFirstFileW(C:\\x\\y.*)", "/x/y", 0x8440},
    };
    for (const plain_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        fake::world w = unit_support::search_world();
        w.unix_files[u"/x/y"] = u"\\\\?\\D:\\x\\y";
        w.shell_opens.insert(fake::utf16(c.file));
        fake::result r = run(w, c.args);
        EXPECT_FALSE(r.called("CreateFileW("));
        EXPECT_TRUE(r.called(c.probe));
        auto shell = r.calls_to("ShellExecuteExW");
        ASSERT_EQ(shell.size(), 1u);
        EXPECT_TRUE(shell[0].starts_with("ShellExecuteExW(cbSize=112 fMask=" + hex(c.mask) +
                                         " hwnd=NULL verb=open file=" + c.file + " "))
            << shell[0];
    }
}

// A Unix path that cannot be opened: exactly message 104, no line end, exit
// code 1, even with a program of that name on PATH.
TEST(UnixPath, MissingFile) {
    const std::vector<std::string> runs[] = {
        {"/unix", "/usr/bin/notepad"},
        {"/progIDOpen", "cls", "/usr/bin/notepad", "x"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0]);
        fake::world w = unit_support::search_world();
        w.files[u"C:\\windows\\notepad.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
        w.files[u"C:\\cwd\\notepad.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
        fake::result r = run(w, args);
        EXPECT_EQ(r.out, "Could not translate the specified Unix filename to a DOS filename.");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(translation_calls(r), calls_t{open_call("/usr/bin/notepad", false)});
        EXPECT_FALSE(searched(r));
        EXPECT_FALSE(r.called("GetBinaryTypeW("));
        EXPECT_FALSE(r.called("ShellExecuteExW("));
        EXPECT_FALSE(r.called("FormatMessageW("));
    }
}

// Each allocation of the stage that fails ends the run with message 103,
// the text of ERROR_OUTOFMEMORY and the target.
TEST(UnixPath, FailedAllocations) {
    struct allocation_case {
        const char *what;
        size_t bytes;
    };
    const allocation_case cases[] = {
        {"the name buffer", 11 * sizeof(WCHAR)},
        {"the buffer of the reported size", 30 * sizeof(WCHAR)},
        {"the working directory", 17 * sizeof(WCHAR)},
    };
    for (const allocation_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world w = unit_support::search_world();
        w.unix_files[u"/l"] = u"\\\\?\\D:\\a\\long\\way\\to\\file.txt";
        w.shell_opens.insert(u"D:\\a\\long\\way\\to\\file.txt");
        // The text names its insert, so that the output shows the target.
        w.messages[ERROR_OUTOFMEMORY] = u"Out of memory for %1.\n";
        long index = fake::allocation_index(w, {u"/unix", u"/l"}, c.bytes);
        ASSERT_GE(index, 0);
        w.fail_allocation = index;
        fake::result r = run(w, {"/unix", "/l"});
        EXPECT_EQ(r.out, fake::utf8(w.strings[103]) + ": Out of memory for /l.\n\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.called("ShellExecuteExW("));
    }
}

} // namespace
