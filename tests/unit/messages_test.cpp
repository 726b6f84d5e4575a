// Every fatal path of the program: the bytes on the standard output, the
// diagnostics on the standard error stream, the platform calls that write
// them, and exit code 1.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake/fake.h"

namespace {

// The text is plain ASCII, 1425 UTF-16 units long, so it takes as many bytes in code page 437 as
// it has characters. The call records below therefore repeat 1425 for the characters, the
// converted size and the bytes written, and a change of wording changes those figures too.
const std::u16string usage_text =
    u"Start a program, or open a document in the program normally used for files\n"
    u"with that suffix.\n"
    u"Usage:\n"
    u"dorix [options] program_filename [...]\n"
    u"dorix [options] document_filename\n"
    u"\n"
    u"Options:\n"
    u"\"title\"        Specifies the title of the child windows.\n"
    u"/d directory   Start the program in the specified directory.\n"
    u"/b             Don't create a new console for the program.\n"
    u"/i             Start the program with fresh environment variables.\n"
    u"/min           Start the program minimized.\n"
    u"/max           Start the program maximized.\n"
    u"/low           Start the program in the idle priority class.\n"
    u"/normal        Start the program in the normal priority class.\n"
    u"/high          Start the program in the high priority class.\n"
    u"/realtime      Start the program in the realtime priority class.\n"
    u"/abovenormal   Start the program in the abovenormal priority class.\n"
    u"/belownormal   Start the program in the belownormal priority class.\n"
    u"/node n        Start the program on the specified NUMA node.\n"
    u"/affinity mask Start the program with the specified affinity mask.\n"
    u"/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    u"/wait          Wait for the program to finish, then exit with its exit code.\n"
    u"/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    u"/exec          Exec the specified file (for internal Vopa usage).\n"
    u"/ProgIDOpen    Open a document using the specified progID.\n"
    u"/?             Display this help and exit.\n";

const std::string usage = fake::utf8(usage_text);
// Message 103 has no line end after it, because the separator, the system text and the closing
// line end are written as pieces of their own. Its 109 characters are the figure that the console
// record and the refused conversion buffer use.
const std::string failed = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed";
const std::string untranslatable =
    "Could not translate the specified Unix filename to a DOS filename.";

// Text 101 is replaced here, while the texts for 103 and 104 come with a default fake::world. The
// bare index expression creates doc.txt with default settings: it is there, but not marked as an
// image, so it goes to the shell. No name is listed for the shell to open, which makes that launch
// fail.
fake::world messages_world() {
    fake::world w;
    w.strings[101] = usage_text;
    w.files[u"C:\\cwd\\prog.exe"].image = true;
    w.files[u"C:\\cwd\\doc.txt"];
    return w;
}

// The calls of the message routines, in order.
std::vector<std::string> message_calls(const fake::result &r) {
    // The opening parenthesis belongs to each name, so a longer function name with the same
    // beginning is not taken, and a record matches one entry at most and is copied once.
    static const char *const names[] = {
        "GetModuleHandleW(", "LoadStringW(",         "GetStdHandle(", "WriteConsoleW(",
        "GetOEMCP(",         "WideCharToMultiByte(", "WriteFile(",    "FormatMessageW(",
        "LocalFree(",        "GetLastError(",        "ExitProcess("};
    std::vector<std::string> calls;
    for (const std::string &c : r.calls)
        for (const char *name : names)
            if (c.starts_with(name) && c != "GetModuleHandleW(ntdll.dll)")
                calls.push_back(c);
    return calls;
}

// The calls after the last one that begins with prefix.
std::vector<std::string> calls_after(const fake::result &r, const std::string &prefix) {
    // Starting over at each match leaves what follows the last one, without the matching record
    // itself. If the prefix does not occur, nothing is cleared and the whole trace comes back, so
    // a caller cannot take a non-empty result as proof of the call.
    std::vector<std::string> after;
    for (const std::string &c : r.calls) {
        if (c.starts_with(prefix))
            after.clear();
        else
            after.push_back(c);
    }
    return after;
}

bool reads_last_error(const std::vector<std::string> &calls) {
    for (const std::string &c : calls)
        if (c.starts_with("GetLastError("))
            return true;
    return false;
}

// The ASSERT keeps back() away from an empty trace. It returns from this helper alone, so the
// calling test goes on with its own checks. With ExitProcess(1) required as the last record, no
// output or release may be recorded after it.
void expect_fatal(const fake::result &r) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back(), "ExitProcess(1)");
}

TEST(messages, usage_to_a_console_and_to_a_file) {
    const std::string n = std::to_string(usage_text.size());
    // These are 42 UTF-16 units, one of them outside ASCII. In UTF-8 that letter takes two bytes
    // and the whole text 43, so a buffer sized by the character count would be one byte short. The
    // row for code page 437 expects one question mark instead and stays at 42.
    const std::u16string accented = u"Utilisation : dorix [options] programme \u00e9\n";
    struct usage_case {
        const char *label;
        bool console;
        UINT oem_cp;
        std::u16string text;
        std::string out;
        // The filtered trace in full. A console row is done once WriteConsoleW returns TRUE; a
        // file row converts after the FALSE, and asks for the code page and the output handle
        // again instead of keeping the earlier answers.
        std::vector<std::string> calls;
    } cases[] = {
        {"console",
         true,
         437,
         usage_text,
         usage,
         {"GetModuleHandleW((null))", "LoadStringW(101, 2048)", "GetStdHandle(-11)",
          "WriteConsoleW(" + usage + ", 1425) -> TRUE", "ExitProcess(1)"}},
        // Not a console: the size first, then the conversion into exactly
        // that many bytes, each time in the OEM code page, and no NUL.
        {"file",
         false,
         437,
         usage_text,
         usage,
         {"GetModuleHandleW((null))", "LoadStringW(101, 2048)", "GetStdHandle(-11)",
          "WriteConsoleW(" + usage + ", 1425) -> FALSE", "GetOEMCP() -> 437",
          "WideCharToMultiByte(437, 0, 1425, 0) -> 1425", "GetOEMCP() -> 437",
          "WideCharToMultiByte(437, 0, 1425, 1425) -> 1425", "GetStdHandle(-11)", "WriteFile(1425)",
          "ExitProcess(1)"}},
        {"file in code page 437",
         false,
         437,
         accented,
         "Utilisation : dorix [options] programme ?\n",
         {"GetModuleHandleW((null))", "LoadStringW(101, 2048)", "GetStdHandle(-11)",
          "WriteConsoleW(" + fake::utf8(accented) + ", 42) -> FALSE", "GetOEMCP() -> 437",
          "WideCharToMultiByte(437, 0, 42, 0) -> 42", "GetOEMCP() -> 437",
          "WideCharToMultiByte(437, 0, 42, 42) -> 42", "GetStdHandle(-11)", "WriteFile(42)",
          "ExitProcess(1)"}},
        {"file in code page 65001",
         false,
         CP_UTF8,
         accented,
         fake::utf8(accented),
         {"GetModuleHandleW((null))", "LoadStringW(101, 2048)", "GetStdHandle(-11)",
          "WriteConsoleW(" + fake::utf8(accented) + ", 42) -> FALSE", "GetOEMCP() -> 65001",
          "WideCharToMultiByte(65001, 0, 42, 0) -> 43", "GetOEMCP() -> 65001",
          "WideCharToMultiByte(65001, 0, 42, 43) -> 43", "GetStdHandle(-11)", "WriteFile(43)",
          "ExitProcess(1)"}},
        {"console, accented",
         true,
         437,
         accented,
         fake::utf8(accented),
         {"GetModuleHandleW((null))", "LoadStringW(101, 2048)", "GetStdHandle(-11)",
          "WriteConsoleW(" + fake::utf8(accented) + ", 42) -> TRUE", "ExitProcess(1)"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w = messages_world();
        w.stdout_console = c.console;
        w.oem_cp = c.oem_cp;
        w.strings[101] = c.text;
        fake::result r = fake::run_dorix(w, {u"/?"});
        expect_fatal(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(message_calls(r), c.calls);
    }
}

TEST(messages, command_line_errors) {
    const std::string prefix = "0024:err:dorix:";
    // Unlike the other options with a value, /d has its missing value reported by
    // parse_command_line and in its own wording.
    const std::string no_directory =
        prefix + "parse_command_line you must specify a directory path for the /d option\n";
    auto missing = [&prefix](const std::string &word) {
        return prefix + "is_option_with_arg missing argument for L\"" + word + "\"\n";
    };
    auto unknown = [&prefix](const std::string &word) {
        return prefix + "parse_command_line Unknown option '" + word + "'\n";
    };
    struct error_case {
        std::vector<std::u16string> args;
        std::string err;
        const char *vopadebug = nullptr;
    } cases[] = {
        {{u"/d"}, no_directory},
        {{u"/min", u"/D"}, no_directory},
        {{u"/node"}, missing("/node")},
        {{u"/affinity"}, missing("/affinity")},
        {{u"/machine"}, missing("/machine")},
        {{u"/unix"}, missing("/unix")},
        {{u"/progIDOpen"}, missing("/progIDOpen")},
        // The option word as the program writes it, not as typed.
        {{u"/MACHINE"}, missing("/machine")},
        {{u"/b", u"/progidopen"}, missing("/progIDOpen")},
        {{u"/x", u"prog"}, unknown("L\"/x\"")},
        {{u"/\u00e9t\u00e9"}, unknown("L\"/\\00e9t\\00e9\"")},
        {{u"/wait\"x\\"}, unknown("L\"/wait\\\"x\\\\\"")},
        // No diagnostic for these.
        {{u"/machine", u"mips"}, ""},
        {{u"/machine", u"mips", u"prog"}, ""},
        {{u"/progIDOpen", u"id"}, ""},
        {{u"/?"}, ""},
        {{u"/b", u"/?", u"prog"}, ""},
        // With the err class off, the same text and no diagnostic.
        {{u"/d"}, "", "-all"},
        {{u"/x"}, "", "err-dorix"},
        {{u"/unix"}, "", "-dorix"},
    };
    for (const error_case &c : cases) {
        // Several rows share their last argument and differ in VOPADEBUG alone, so both go into
        // the failure report. The call of back() needs at least one argument in the row.
        SCOPED_TRACE(c.vopadebug ? c.vopadebug : "");
        SCOPED_TRACE(fake::utf8(c.args.back()));
        fake::world w = messages_world();
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        fake::result r = fake::run_dorix(w, c.args);
        expect_fatal(r);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.called("LoadStringW(101, 2048)"));
        // The error has to end the run before the target is touched, even where one was given, as
        // prog after the unknown /x: no file is examined and no launch is tried.
        EXPECT_FALSE(r.called("GetBinaryTypeW("));
        EXPECT_FALSE(r.called("ShellExecuteExW("));
    }
}

// The world has no translation for /missing, so message 104 is given. The whole output is compared
// with it, on the console and in a file, so a line end added after the full stop would fail.
TEST(messages, untranslatable_unix_name_has_no_line_end) {
    for (bool console : {false, true}) {
        SCOPED_TRACE(console ? "console" : "file");
        fake::world w = messages_world();
        w.stdout_console = console;
        fake::result r = fake::run_dorix(w, {u"/unix", u"/missing", u"a"});
        expect_fatal(r);
        EXPECT_EQ(r.out, untranslatable);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.called("LoadStringW(104, 2048)"));
        EXPECT_FALSE(r.called("FormatMessageW("));
    }
}

// The output is put together from message 103, the separator, the system text and a line end. A
// system text that brings its own line end therefore closes the output with two, while "No such
// file" has none and closes with one.
TEST(messages, launch_failures_with_the_system_text) {
    struct failure_case {
        const char *label;
        std::vector<std::u16string> args;
        DWORD create_process_error;
        // Texts laid over those that the fake world already has. The document row gives a text to
        // both numbers of the same failure, so a lookup with the untranslated SE_ERR_NOASSOC would
        // print "Wrong text." and be noticed.
        std::map<DWORD, std::u16string> messages;
        std::string out;
        // The result is the length after the insert is put in. "Nothing opens %1.\n" with
        // C:\cwd\doc.txt makes 14 + 14 + 1 + 1 = 30.
        std::string format; // the FormatMessageW record
    } cases[] = {
        {"CreateProcessW fails",
         {u"prog"},
         ERROR_ACCESS_DENIED,
         {},
         failed + ": Access is denied.\n\n",
         "FormatMessageW(12544, 5, 0) -> 18"},
        {"the insert is the file",
         {u"prog", u"x"},
         ERROR_BAD_EXE_FORMAT,
         {},
         failed + ": C:\\cwd\\prog.exe is not a valid Win32 application.\n\n",
         "FormatMessageW(12544, 193, 0) -> 50"},
        {"a text without a line end",
         {u"prog"},
         2,
         {{2, u"No such file"}},
         failed + ": No such file\n",
         "FormatMessageW(12544, 2, 0) -> 12"},
        // The shell's error, as the Win32 error it stands for, for the name
        // that was first tried.
        {"the shell refuses a document",
         {u"doc.txt"},
         0,
         {{ERROR_NO_ASSOCIATION, u"Nothing opens %1.\n"}, {SE_ERR_NOASSOC, u"Wrong text.\n"}},
         failed + ": Nothing opens C:\\cwd\\doc.txt.\n\n",
         "FormatMessageW(12544, 1155, 0) -> 30"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w = messages_world();
        w.create_process_error = c.create_process_error;
        for (const auto &[id, text] : c.messages)
            w.messages[id] = text;
        fake::result r = fake::run_dorix(w, c.args);
        expect_fatal(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Comparing the whole list demands a single lookup; a first try with another code would
        // show as a second record.
        EXPECT_EQ(r.calls_to("FormatMessageW"), std::vector<std::string>{c.format});
        // The text is freed once it is written, before the line end.
        std::vector<std::string> after = calls_after(r, "FormatMessageW(");
        auto freed = std::find(after.begin(), after.end(), "LocalFree()");
        ASSERT_NE(freed, after.end());
        // One byte is the closing line end alone. The system text was written before the release
        // and with its own, larger count, so it does not come into this.
        EXPECT_EQ(std::count(freed, after.end(), "WriteFile(1)"), 1);
    }
}

TEST(messages, pieces_of_message_103_on_the_console) {
    fake::world w = messages_world();
    w.stdout_console = true;
    w.create_process_error = ERROR_ACCESS_DENIED;
    fake::result r = fake::run_dorix(w, {u"prog"});
    expect_fatal(r);
    EXPECT_EQ(r.out, failed + ": Access is denied.\n\n");
    std::vector<std::string> calls = message_calls(r);
    // Cuts off what was recorded before the load. If the load is missing, find returns the end,
    // tail is empty and the comparison below fails.
    std::vector<std::string> tail(std::find(calls.begin(), calls.end(), "LoadStringW(103, 2048)"),
                                  calls.end());
    // On the console each piece has its own GetStdHandle and WriteConsoleW pair, and nothing is
    // converted. GetLastError is among the traced names, so its absence from this list also shows
    // that error 5 was fetched before message 103 was loaded.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "LoadStringW(103, 2048)", "GetStdHandle(-11)",
                        "WriteConsoleW(" + failed + ", 109) -> TRUE", "GetStdHandle(-11)",
                        "WriteConsoleW(: , 2) -> TRUE", "FormatMessageW(12544, 5, 0) -> 18",
                        "GetStdHandle(-11)", "WriteConsoleW(Access is denied.\n, 18) -> TRUE",
                        "LocalFree()", "GetStdHandle(-11)", "WriteConsoleW(\n, 1) -> TRUE",
                        "ExitProcess(1)"}));
}

// The path of prog is found but cannot be copied, so the message has no full path to show and %1
// is filled with the name as it was typed.
TEST(messages, out_of_memory_with_the_insert) {
    fake::world w = messages_world();
    w.messages[ERROR_OUTOFMEMORY] = u"No memory to find %1.\n";
    // The copy of the path found, C:\cwd\prog.exe and its terminator.
    w.fail_allocation_bytes = 32;
    w.record_allocations = true;
    fake::result r = fake::run_dorix(w, {u"prog", u"a"});
    expect_fatal(r);
    // Makes sure that the intended allocation was refused: 15 characters and the terminator, at
    // two bytes apiece, are 32 bytes.
    EXPECT_TRUE(r.called("malloc(32) -> NULL"));
    EXPECT_EQ(r.out, failed + ": No memory to find prog.\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.called("CreateProcessW("));
}

TEST(messages, no_system_text) {
    struct no_text_case {
        const char *vopadebug;
        bool console;
        std::string err;
    } cases[] = {
        {nullptr, false, "0024:err:dorix:fatal_error FormatMessage failed\n"},
        {nullptr, true, "0024:err:dorix:fatal_error FormatMessage failed\n"},
        {"-all", false, ""},
        {"err-dorix", false, ""},
    };
    for (const no_text_case &c : cases) {
        SCOPED_TRACE(c.vopadebug ? c.vopadebug : "(unset)");
        fake::world w = messages_world();
        w.stdout_console = c.console;
        // The fake world has no text for this number, so FormatMessageW returns 0 and there is
        // nothing to put after the separator.
        w.create_process_error = 9999;
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        fake::result r = fake::run_dorix(w, {u"prog"});
        expect_fatal(r);
        // The line ends with ": ".
        EXPECT_EQ(r.out, failed + ": ");
        EXPECT_EQ(r.err, c.err);
        // The prefix is the complete record, result included. Had the call returned something
        // else, nothing would be cut off and the checks below would see the whole trace.
        std::vector<std::string> after = calls_after(r, "FormatMessageW(12544, 9999, 0) -> 0");
        EXPECT_FALSE(r.called("LocalFree("));
        // With err off nothing is looked at after the failure.
        if (c.err.empty()) {
            EXPECT_EQ(after, (std::vector<std::string>{"SetLastError(317)", "ExitProcess(1)"}));
        }
        // The prefix covers WriteConsoleW and WriteFile alike, so no closing line end may follow
        // the separator either. This holds for the rows with a diagnostic too.
        for (const std::string &call : after)
            EXPECT_FALSE(call.starts_with("Write")) << call;
    }
}

// With its text erased, LoadStringW fails. The function named in the diagnostic tells the paths
// apart: fatal_string for /? and message 104, answer_help_or_version for --help, and
// fatal_string_error for message 103.
TEST(messages, strings_that_cannot_be_loaded) {
    struct load_case {
        const char *label;
        std::vector<std::u16string> args;
        UINT missing;
        const char *vopadebug;
        std::string out;
        std::string err;
    } cases[] = {
        {"usage",
         {u"/?"},
         101,
         nullptr,
         "",
         "0024:err:dorix:fatal_string LoadString failed, error 1814\n"},
        // Help that cannot be given is a failure too.
        {"usage asked for with --help",
         {u"--help"},
         101,
         nullptr,
         "",
         "0024:err:dorix:answer_help_or_version LoadString failed, error 1814\n"},
        {"104",
         {u"/unix", u"/missing"},
         104,
         nullptr,
         "",
         "0024:err:dorix:fatal_string LoadString failed, error 1814\n"},
        // The separator and the system text still follow.
        {"103",
         {u"prog"},
         103,
         nullptr,
         ": Access is denied.\n\n",
         "0024:err:dorix:fatal_string_error LoadString failed, error 1814\n"},
        {"103, err off", {u"prog"}, 103, "-all", ": Access is denied.\n\n", ""},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w = messages_world();
        w.strings.erase(c.missing);
        // Set for every row, but it matters just for those that launch prog; the help and Unix
        // rows end before a process is created.
        w.create_process_error = ERROR_ACCESS_DENIED;
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        fake::result r = fake::run_dorix(w, c.args);
        expect_fatal(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The diagnostic reads the last error of the load; with err off,
        // nothing reads it.
        std::vector<std::string> after = calls_after(r, "LoadStringW(");
        EXPECT_EQ(reads_last_error(after), !c.err.empty());
        if (!c.err.empty()) {
            EXPECT_NE(std::find(after.begin(), after.end(), "GetLastError() -> 1814"), after.end());
        }
        // The empty text makes no call: what is written is the separator
        // and the system text, or nothing.
        std::vector<std::string> writes;
        for (const std::string &call : after)
            if (call.starts_with("WriteConsoleW(") || call.starts_with("GetStdHandle("))
                writes.push_back(call);
        if (c.out.empty()) {
            EXPECT_TRUE(writes.empty());
        } else {
            // The list begins with the request for the handle, so index 1 is the first text
            // written. An attempt to write the empty message 103 would stand here instead of the
            // separator. If the list is too short, at() throws rather than reading past the end.
            EXPECT_EQ(writes.at(1), "WriteConsoleW(: , 2) -> FALSE");
        }
        // Without message 103 three pieces are left: the separator, the system text and the line
        // end.
        EXPECT_EQ(r.calls_to("WriteFile").size(), c.out.empty() ? 0u : 3u);
    }
}

TEST(messages, a_conversion_buffer_that_cannot_be_had) {
    // The text that cannot be converted is dropped without a word; the
    // rest of the message follows.
    struct buffer_case {
        const char *label;
        std::vector<std::u16string> args;
        // The converted size of one piece, which is also the size of its buffer: 1425 for the
        // usage text, 109 for message 103 and 2 for the separator. Selecting the failure by size
        // hits that piece and spares the buffers of the others.
        long bytes;
        std::string out;
    } cases[] = {
        {"usage", {u"/?"}, 1425, ""},
        {"message 103", {u"prog", u"abc"}, 109, ": Access is denied.\n\n"},
        {"the separator", {u"prog", u"abc"}, 2, failed + "Access is denied.\n\n"},
    };
    for (const buffer_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::world w = messages_world();
        w.create_process_error = ERROR_ACCESS_DENIED;
        w.fail_allocation_bytes = c.bytes;
        w.record_allocations = true;
        fake::result r = fake::run_dorix(w, c.args);
        expect_fatal(r);
        EXPECT_TRUE(r.called("malloc(" + std::to_string(c.bytes) + ") -> NULL"));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The refused piece must be skipped as a whole; a write of its size would mean that it was
        // sent without a converted text.
        EXPECT_FALSE(r.called("WriteFile(" + std::to_string(c.bytes) + ")"));
    }
}

} // namespace
