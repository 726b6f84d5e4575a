// The launch: CreateProcessW for an image, the shell and its PATHEXT retry
// for anything else, then the exit or the wait inside a job.
#include <gtest/gtest.h>

#include "fake/fake.h"
#include "support/unit_run.h"

namespace {

using calls_t = std::vector<std::string>;
using unit_support::hex;
using unit_support::run;

fake::world base_world() {
    fake::world w = unit_support::search_world();
    w.files[u"C:\\cwd\\tool.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
    w.files[u"C:\\windows\\cmd.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
    w.files[u"C:\\cwd\\report.txt"] = {};
    w.shell_opens.insert(u"C:\\cwd\\report.txt");
    return w;
}

struct process_call {
    std::string app = "C:\\cwd\\tool.exe";
    std::string command_line = "\"C:\\cwd\\tool.exe\" ";
    int inherit = 0;
    DWORD flags = CREATE_NEW_CONSOLE;
    std::string dir = "(null)";
    int cb = 104;
    int show = 1;
    std::string title = "(null)";
    std::string machine = "none";
    bool in_job = false; // created inside the wait's job
};

std::string record_of(const process_call &p) {
    std::string record = unit_support::create_process_record(
        p.app, p.command_line, p.inherit, p.flags, p.dir, p.cb, p.show, p.title, p.machine);
    if (p.in_job)
        record.insert(record.rfind(") -> "), " job=job");
    return record;
}

std::string shell_record(DWORD mask, const std::string &file, const std::string &params = "",
                         const std::string &dir = "(null)", int show = 1, bool ok = true) {
    return unit_support::shell_execute_record(mask, file, params, dir, show, "(null)", ok);
}

// The job of a wait, made before a direct launch.
const calls_t job_calls = {"CreateJobObjectA(NULL, NULL)",
                           "SetInformationJobObject(job, 9, 0x00003000, 144)"};

// The wait after a direct launch, whose child was created inside the job.
calls_t direct_wait_calls(DWORD code) {
    return {"SetConsoleCtrlHandler(NULL, TRUE)", "WaitForSingleObject(process, 0xffffffff)",
            "GetExitCodeProcess(process)", "ExitProcess(" + std::to_string(code) + ")"};
}

// The wait, in full, after a shell launch that gave the process.
calls_t wait_calls(DWORD code) {
    return {"SetConsoleCtrlHandler(NULL, TRUE)",
            "CreateJobObjectA(NULL, NULL)",
            "SetInformationJobObject(job, 9, 0x00003000, 144)",
            "AssignProcessToJobObject(job, process)",
            "WaitForSingleObject(process, 0xffffffff)",
            "GetExitCodeProcess(process)",
            "ExitProcess(" + std::to_string(code) + ")"};
}

// The calls that follow the last call to the given function.
calls_t calls_after(const fake::result &r, const std::string &name) {
    calls_t out;
    for (size_t i = r.calls.size(); i-- > 0;)
        if (r.calls[i].starts_with(name + "(")) {
            out.assign(r.calls.begin() + long(i) + 1, r.calls.end());
            break;
        }
    return out;
}

calls_t only(const fake::result &r, std::initializer_list<std::string_view> names) {
    calls_t out;
    for (const std::string &c : r.calls)
        for (std::string_view n : names)
            if (c.starts_with(std::string(n) + "("))
                out.push_back(c);
    return out;
}

std::string failure(const fake::world &w, const std::u16string &text) {
    return fake::utf8(w.strings.at(103)) + ": " + fake::utf8(text) + "\n";
}

struct direct_case {
    std::vector<std::string> args;
    process_call call;
    calls_t attributes; // InitializeProcThreadAttributeList, UpdateProcThreadAttribute
};

const std::string job_attribute = "UpdateProcThreadAttribute(0, 0x0002000d, job, 8, NULL, NULL)";

calls_t machine_attributes(const char *machine, bool job = false) {
    calls_t calls = {
        "InitializeProcThreadAttributeList(list, " + std::to_string(job ? 2 : 1) + ", 0, 1024)",
        std::string("UpdateProcThreadAttribute(0, 0x00020019, ") + machine + ", 2, NULL, NULL)"};
    if (job)
        calls.push_back(job_attribute);
    return calls;
}

const calls_t job_attributes = {"InitializeProcThreadAttributeList(list, 1, 0, 1024)",
                                job_attribute};

TEST(Launch, DirectLaunchArguments) {
    const direct_case cases[] = {
        {{"tool.exe"}, {}, {}},
        {{"tool.exe", "a", "b c"}, {.command_line = "\"C:\\cwd\\tool.exe\" a \"b c\""}, {}},
        {{"/b", "/min", "tool.exe"}, {.flags = 0, .show = SW_SHOWMINIMIZED}, {}},
        {{"/max", "/high", "tool.exe"}, {.flags = 0x90, .show = SW_SHOWMAXIMIZED}, {}},
        {{"/low", "/belownormal", "tool.exe"}, {.flags = 0x4050}, {}},
        {{"/realtime", "/abovenormal", "/normal", "tool.exe"}, {.flags = 0x8130}, {}},
        {{"/separate", "/shared", "tool.exe"}, {.flags = 0x1810}, {}},
        {{"\"My title\"", "tool.exe"}, {.title = "My title"}, {}},
        {{"/d", "C:\\work", "tool.exe"}, {.dir = "C:\\work"}, {}},
        {{"/machine", "arm64", "tool.exe", "x"},
         {.command_line = "\"C:\\cwd\\tool.exe\" x",
          .flags = 0x00080010,
          .cb = 112,
          .machine = "0x0000aa64"},
         machine_attributes("0x0000aa64")},
        {{"/machine", "x86", "/b", "tool.exe"},
         {.flags = EXTENDED_STARTUPINFO_PRESENT, .cb = 112, .machine = "0x0000014c"},
         machine_attributes("0x0000014c")},
        {{"/machine", "amd64", "tool.exe"},
         {.flags = 0x00080010, .cb = 112, .machine = "0x00008664"},
         machine_attributes("0x00008664")},
        {{"/machine", "arm", "tool.exe"},
         {.flags = 0x00080010, .cb = 112, .machine = "0x000001c4"},
         machine_attributes("0x000001c4")},
        // /exec inherits handles, drops every creation flag, and waits: the
        // child is created inside the job.
        {{"/high", "/exec", "tool.exe", "x"},
         {.command_line = "\"C:\\cwd\\tool.exe\" x",
          .inherit = 1,
          .flags = EXTENDED_STARTUPINFO_PRESENT,
          .cb = 112,
          .in_job = true},
         job_attributes},
        {{"/wait", "tool.exe"}, {.flags = 0x00080010, .cb = 112, .in_job = true}, job_attributes},
        {{"/wait", "/b", "/low", "tool.exe"},
         {.flags = 0x00080040, .cb = 112, .in_job = true},
         job_attributes},
        // Two attributes: the machine, then the job.
        {{"/wait", "/machine", "arm64", "tool.exe"},
         {.flags = 0x00080010, .cb = 112, .machine = "0x0000aa64", .in_job = true},
         machine_attributes("0x0000aa64", true)},
        // No target: cmd.exe, found along PATH.
        {{}, {.app = "C:\\windows\\cmd.exe", .command_line = "\"C:\\windows\\cmd.exe\" "}, {}},
    };
    for (const direct_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        fake::world w = base_world();
        fake::result r = run(w, c.args);
        calls_t expected = c.attributes;
        expected.push_back(record_of(c.call));
        EXPECT_EQ(only(r, {"InitializeProcThreadAttributeList", "UpdateProcThreadAttribute",
                           "CreateProcessW", "ShellExecuteExW"}),
                  expected);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// The attribute list is a block of 1024 bytes, the command line exactly
// the quoted name, a blank, the parameters and a terminator; either one
// failing ends the run with message 103, ERROR_OUTOFMEMORY and the file.
TEST(Launch, DirectLaunchAllocations) {
    struct allocation_case {
        const char *what;
        std::vector<std::u16string> args;
        size_t bytes;
    };
    const allocation_case cases[] = {
        {"attribute list", {u"/machine", u"arm64", u"tool"}, 1024},
        {"attribute list of a wait", {u"/wait", u"tool"}, 1024},
        {"command line", {u"tool", u"a", u"b c"}, (15 + 7 + 4) * sizeof(WCHAR)},
        {"command line without parameters", {u"tool"}, (15 + 0 + 4) * sizeof(WCHAR)},
    };
    for (const allocation_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world w = base_world();
        w.messages[ERROR_OUTOFMEMORY] = u"Out of memory for %1.\n";
        long index = fake::allocation_index(w, c.args, c.bytes);
        ASSERT_GE(index, 0) << "no allocation of " << c.bytes << " bytes";
        w.fail_allocation = index;
        fake::result r = fake::run_dorix(w, c.args);
        EXPECT_EQ(r.out, failure(w, u"Out of memory for C:\\cwd\\tool.EXE.\n"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.called("CreateProcessW("));
        EXPECT_FALSE(r.called("ShellExecuteExW("));
    }
}

// A failed CreateProcessW shows the last error, read at once, with the
// resolved name; the shell is not tried.
TEST(Launch, DirectLaunchFailure) {
    for (DWORD error :
         {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY}) {
        SCOPED_TRACE(error);
        fake::world w = base_world();
        w.create_process_error = error;
        fake::result r = run(w, {"/wait", "tool", "x"});
        std::u16string text = w.messages.at(error);
        size_t insert = text.find(u"%1");
        if (insert != std::u16string::npos)
            text.replace(insert, 2, u"C:\\cwd\\tool.EXE");
        EXPECT_EQ(r.out, failure(w, text));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.called("ShellExecuteExW("));
        EXPECT_FALSE(r.called("SetConsoleCtrlHandler("));
        // The fake's own SetLastError comes first; the program's next call
        // reads the error.
        calls_t after = calls_after(r, "CreateProcessW");
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[0], "SetLastError(" + std::to_string(error) + ")");
        EXPECT_EQ(after[1], "GetLastError() -> " + std::to_string(error));
    }
}

// A document goes to the shell with the settings the options left; those
// only the direct launch uses (machine, console, priority, title) do not
// reach it.
TEST(Launch, ShellFields) {
    struct shell_case {
        std::vector<std::string> args;
        std::string record;
        calls_t after;
    };
    const shell_case cases[] = {
        {{"report.txt"}, shell_record(0x500, "C:\\cwd\\report.txt"), {"ExitProcess(0)"}},
        {{"/machine", "arm64", "/b", "/high", "/low", "\"Title\"", "report.txt", "x y"},
         shell_record(0x500, "C:\\cwd\\report.txt", "\"x y\""),
         {"ExitProcess(0)"}},
        {{"/max", "/d", "C:\\work", "/wait", "report.txt"},
         shell_record(0x540, "C:\\cwd\\report.txt", "", "C:\\work", SW_SHOWMAXIMIZED),
         wait_calls(0)},
        {{"/min", "/progIDOpen", "org.example.Viewer", "report.txt"},
         "ShellExecuteExW(cbSize=112 fMask=0x00000501 hwnd=NULL verb=open "
         "file=C:\\cwd\\report.txt params= dir=(null) show=2 class=org.example.Viewer) -> TRUE",
         {"ExitProcess(0)"}},
    };
    for (const shell_case &c : cases) {
        SCOPED_TRACE(c.record);
        fake::world w = base_world();
        fake::result r = run(w, c.args);
        EXPECT_EQ(r.calls_to("ShellExecuteExW"), calls_t{c.record});
        EXPECT_EQ(calls_after(r, "ShellExecuteExW"), c.after);
        EXPECT_FALSE(r.called("CreateProcessW("));
        EXPECT_FALSE(r.called("InitializeProcThreadAttributeList("));
    }
}

// The retry after a failed first shell attempt: the name with each
// non-empty element of PATHEXT appended, the last one included. A final
// failure shows the first attempt's error and the name as first tried.
TEST(Launch, PathextRetry) {
    struct retry_case {
        const char *pathext; // nullptr: not set
        std::string name;
        calls_t attempts; // the names the shell gets, in order
        bool opens;       // the last attempt succeeds
    };
    const retry_case cases[] = {
        {".COM;.EXE;.BAT", "thing", {"thing", "thing.COM", "thing.EXE", "thing.BAT"}, false},
        {";;.EXE;", "thing", {"thing", "thing.EXE"}, false},
        {".EXE", "thing", {"thing", "thing.EXE"}, false},
        {nullptr, "thing", {"thing"}, false},
        {"", "thing", {"thing"}, false},
        {";", "thing", {"thing"}, false},
        {".COM;;.exe;", "thing", {"thing", "thing.COM", "thing.exe"}, false},
        {".COM;.EXE", "notes.txt", {"notes.txt", "notes.txt.COM", "notes.txt.EXE"}, false},
        {".COM;.EXE;.BAT", "thing", {"thing", "thing.COM", "thing.EXE"}, true},
        {".COM;.EXE;.BAT", "thing", {"thing", "thing.COM", "thing.EXE", "thing.BAT"}, true},
    };
    for (const retry_case &c : cases) {
        SCOPED_TRACE(std::string(c.pathext ? c.pathext : "(unset)") + " " +
                     std::to_string(c.attempts.size()));
        fake::world w = base_world();
        if (c.pathext)
            w.env[u"PATHEXT"] = fake::utf16(c.pathext);
        else
            w.env.erase(u"PATHEXT");
        // The first attempt fails otherwise than the later ones.
        w.shell_errors[fake::utf16(c.name)] = SE_ERR_FNF;
        w.messages[SE_ERR_FNF] = u"Cannot find %1.\n";
        if (c.opens)
            w.shell_opens.insert(fake::utf16(c.attempts.back()));
        fake::result r = run(w, {c.name});

        calls_t expected;
        for (size_t i = 0; i < c.attempts.size(); i++)
            expected.push_back(shell_record(0x500, c.attempts[i], "", "(null)", 1,
                                            c.opens && i + 1 == c.attempts.size()));
        EXPECT_EQ(r.calls_to("ShellExecuteExW"), expected);
        EXPECT_EQ(r.called("GetEnvironmentVariableW(PATHEXT, 0)"), true);
        if (c.opens) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.exit_code, 0);
        } else {
            EXPECT_EQ(r.out, failure(w, fake::utf16("Cannot find " + c.name + ".\n")));
            EXPECT_EQ(r.exit_code, 1);
        }
    }
}

// The retry's two buffers: the copy of PATHEXT (its reported size, 10 code
// units for ".COM;.EXE") and the candidate (the first name's 5 more).
TEST(Launch, PathextRetryAllocations) {
    for (size_t units : {10u, 15u}) {
        SCOPED_TRACE(units);
        fake::world w = base_world();
        w.messages[ERROR_OUTOFMEMORY] = u"Out of memory for %1.\n";
        long index = fake::allocation_index(w, {u"thing"}, units * sizeof(WCHAR));
        ASSERT_GE(index, 0);
        w.fail_allocation = index;
        fake::result r = run(w, {"thing"});
        EXPECT_EQ(r.out, failure(w, u"Out of memory for thing.\n"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.calls_to("ShellExecuteExW").size(), 1u);
    }
}

// A failed shell launch shows the Win32 error that the shell's code stands
// for, with or without a PATHEXT retry: the numbers of the codes that have
// another meaning as Win32 errors are never looked up as such.
TEST(Launch, ShellCodeIsShownAsItsWin32Error) {
    const struct {
        DWORD code;  // hInstApp of the first attempt
        DWORD shown; // the system text looked up
    } cases[] = {
        {SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
        {SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY},
        {SE_ERR_SHARE, ERROR_SHARING_VIOLATION},
        {SE_ERR_ASSOCINCOMPLETE, ERROR_NO_ASSOCIATION},
        {SE_ERR_DDETIMEOUT, ERROR_DDE_FAIL},
        {SE_ERR_DDEFAIL, ERROR_DDE_FAIL},
        {SE_ERR_DDEBUSY, ERROR_DDE_FAIL},
        {SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
        {SE_ERR_DLLNOTFOUND, ERROR_DLL_NOT_FOUND},
        {ERROR_BAD_FORMAT, ERROR_BAD_FORMAT},
        {0, 0},
        {33, 33},
        {25, 25},
    };
    for (bool retry : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + (retry ? " with a retry" : ""));
            fake::world w = base_world();
            if (retry)
                w.env[u"PATHEXT"] = u".COM;.EXE";
            else
                w.env.erase(u"PATHEXT");
            w.shell_errors[u"thing"] = c.code;
            w.shell_error = SE_ERR_FNF; // the retries fail otherwise
            // A text under each number, so that a wrong lookup shows.
            for (const auto &other : cases)
                w.messages[other.code] = fake::utf16("text " + std::to_string(other.code) + "\n");
            for (DWORD code : {ERROR_NO_ASSOCIATION, ERROR_DDE_FAIL, ERROR_DLL_NOT_FOUND,
                               ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                               ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY})
                w.messages[code] = fake::utf16("text " + std::to_string(code) + "\n");
            fake::result r = run(w, {"thing"});
            EXPECT_EQ(r.calls_to("ShellExecuteExW").size(), retry ? 3u : 1u);
            EXPECT_EQ(r.out, failure(w, fake::utf16("text " + std::to_string(c.shown) + "\n")));
            EXPECT_EQ(r.exit_code, 1);
        }
    }
}

// After a launch: without a wait the run exits at once; with one, the child
// waits in a kill-on-close job (a program created inside it, a document's
// process assigned to it), and its exit code is the run's. Ctrl+C is
// ignored only from then on.
TEST(Launch, AfterTheLaunch) {
    struct after_case {
        std::vector<std::string> args;
        bool shell_gives_process;
        DWORD child_exit_code;
        std::string launch; // the launching call
        calls_t after;
    };
    const after_case cases[] = {
        {{"tool.exe"}, true, 7, "CreateProcessW", {"ExitProcess(0)"}},
        {{"report.txt"}, true, 7, "ShellExecuteExW", {"ExitProcess(0)"}},
        {{"/wait", "tool.exe"}, true, 0, "CreateProcessW", direct_wait_calls(0)},
        {{"/w", "tool.exe"}, true, 3, "CreateProcessW", direct_wait_calls(3)},
        {{"/wait", "tool.exe"}, true, 255, "CreateProcessW", direct_wait_calls(255)},
        {{"/exec", "tool.exe"}, true, 9, "CreateProcessW", direct_wait_calls(9)},
        {{"/wait", "report.txt"}, true, 4, "ShellExecuteExW", wait_calls(4)},
        // The shell started no process: nothing to wait for.
        {{"/wait", "report.txt"}, false, 4, "ShellExecuteExW", {"ExitProcess(0)"}},
    };
    for (const after_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.child_exit_code));
        fake::world w = base_world();
        w.shell_gives_process = c.shell_gives_process;
        w.child_exit_code = c.child_exit_code;
        fake::result r = run(w, c.args);
        EXPECT_EQ(calls_after(r, c.launch), c.after);
        EXPECT_EQ(r.calls_to("SetConsoleCtrlHandler").size(),
                  c.after.size() > 1 ? 1u : 0u); // never before the launch
        bool job_first = c.launch == "CreateProcessW" && c.after.size() > 1;
        EXPECT_EQ(calls_after(r, "SetInformationJobObject").size() > c.after.size(), job_first);
        EXPECT_EQ(r.exit_code, int(c.after.size() > 1 ? c.child_exit_code : 0));
        EXPECT_EQ(r.out, "");
    }
}

// A program that will be waited for is created inside its job: the job is
// made and configured first, reaches CreateProcessW in the attribute list,
// and is never assigned afterwards. When the job cannot be had, nothing
// starts and the run ends with message 103 and the job's error.
TEST(Launch, TheWaitedProgramIsCreatedInsideItsJob) {
    const std::initializer_list<std::string_view> names = {"CreateJobObjectA",
                                                           "SetInformationJobObject",
                                                           "InitializeProcThreadAttributeList",
                                                           "UpdateProcThreadAttribute",
                                                           "CreateProcessW",
                                                           "SetConsoleCtrlHandler",
                                                           "AssignProcessToJobObject",
                                                           "ExitProcess"};
    fake::world w = base_world();
    w.child_exit_code = 5;
    fake::result r = run(w, {"/wait", "tool.exe"});
    calls_t expected = job_calls;
    expected.insert(expected.end(), job_attributes.begin(), job_attributes.end());
    expected.push_back(record_of({.flags = 0x00080010, .cb = 112, .in_job = true}));
    expected.push_back("SetConsoleCtrlHandler(NULL, TRUE)");
    expected.push_back("ExitProcess(5)");
    EXPECT_EQ(only(r, names), expected);

    // Without a wait there is no job at all.
    r = run(w, {"tool.exe"});
    EXPECT_FALSE(r.called("CreateJobObjectA("));
    EXPECT_FALSE(r.called("UpdateProcThreadAttribute("));

    struct failure_case {
        const char *what;
        DWORD create_error, set_error;
        calls_t calls;
    };
    const failure_case failures[] = {
        {"CreateJobObjectA fails",
         ERROR_NOT_ENOUGH_MEMORY,
         0,
         {"CreateJobObjectA(NULL, NULL) -> NULL", "ExitProcess(1)"}},
        {"SetInformationJobObject fails",
         0,
         ERROR_TOO_MANY_OPEN_FILES,
         {job_calls[0], job_calls[1], "ExitProcess(1)"}},
    };
    for (const failure_case &c : failures) {
        SCOPED_TRACE(c.what);
        fake::world fw = base_world();
        fw.create_job_error = c.create_error;
        fw.set_job_error = c.set_error;
        DWORD error = c.create_error ? c.create_error : c.set_error;
        fw.messages[error] = u"No guard for %1.\n";
        r = run(fw, {"/wait", "/b", "tool.exe"});
        EXPECT_EQ(r.out, failure(fw, u"No guard for C:\\cwd\\tool.exe.\n"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(only(r, names), c.calls);
    }
}

// A retry that succeeds is a launch like any other: a wait uses the
// process of the call that succeeded.
TEST(Launch, WaitAfterRetry) {
    fake::world w = base_world();
    w.shell_opens.insert(u"thing.EXE");
    w.child_exit_code = 6;
    fake::result r = run(w, {"/wait", "thing", "a"});
    EXPECT_EQ(r.calls_to("ShellExecuteExW"),
              (calls_t{shell_record(0x540, "thing", "a", "(null)", 1, false),
                       shell_record(0x540, "thing.COM", "a", "(null)", 1, false),
                       shell_record(0x540, "thing.EXE", "a", "(null)", 1, true)}));
    EXPECT_EQ(calls_after(r, "ShellExecuteExW"), wait_calls(6));
    EXPECT_EQ(r.exit_code, 6);
}

// The two typical runs: a program on PATH, waited for; a document opened.
TEST(Launch, TypicalRuns) {
    fake::world w = base_world();
    w.files[u"C:\\windows\\notepad.exe"] = {FILE_ATTRIBUTE_NORMAL, true};
    w.child_exit_code = 4;
    const std::initializer_list<std::string_view> names = {
        "FindFirstFileW",      "GetFileAttributesW",      "GetBinaryTypeW",
        "CreateProcessW",      "ShellExecuteExW",         "SetConsoleCtrlHandler",
        "CreateJobObjectA",    "SetInformationJobObject", "AssignProcessToJobObject",
        "WaitForSingleObject", "GetExitCodeProcess",      "ExitProcess"};

    fake::result r = run(w, {"/wait", "notepad", "readme.txt"});
    calls_t expected = {
        "FindFirstFileW(C:\\cwd\\notepad.*) -> nothing",
        "FindFirstFileW(C:\\windows\\notepad.*) -> found",
        "GetFileAttributesW(C:\\windows\\notepad.COM) -> INVALID",
        "GetFileAttributesW(C:\\windows\\notepad.EXE) -> 0x00000080",
        "GetBinaryTypeW(C:\\windows\\notepad.EXE) -> TRUE",
        "CreateJobObjectA(NULL, NULL)",
        "SetInformationJobObject(job, 9, 0x00003000, 144)",
        record_of({.app = "C:\\windows\\notepad.EXE",
                   .command_line = "\"C:\\windows\\notepad.EXE\" readme.txt",
                   .flags = 0x00080010,
                   .cb = 112,
                   .in_job = true}),
    };
    for (const std::string &c : direct_wait_calls(4))
        expected.push_back(c);
    EXPECT_EQ(only(r, names), expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 4);

    r = run(w, {"report.txt"});
    EXPECT_EQ(only(r, names),
              (calls_t{"GetFileAttributesW(C:\\cwd\\report.txt) -> 0x00000080",
                       "GetBinaryTypeW(C:\\cwd\\report.txt) -> FALSE",
                       shell_record(0x500, "C:\\cwd\\report.txt"), "ExitProcess(0)"}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace

namespace {

// A wait, or the exit code after it, that cannot be had ends the run with
// message 103 and the cause (the job ends the child with dorix): never an
// exit code that the child did not give.
TEST(Launch, AWaitThatFailsEndsWithMessage103) {
    struct wait_case {
        const char *what;
        DWORD wait_error, exit_code_error;
    };
    const wait_case cases[] = {
        {"the wait", ERROR_GEN_FAILURE, 0},
        {"the exit code", 0, ERROR_ACCESS_DENIED},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::world w = base_world();
        w.wait_error = c.wait_error;
        w.exit_code_error = c.exit_code_error;
        w.child_exit_code = 7;
        fake::result r = run(w, {"/wait", "tool.exe"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, failure(w, w.messages.at(c.wait_error | c.exit_code_error)));
        EXPECT_EQ(r.calls_to("GetExitCodeProcess").size(), c.wait_error ? 0u : 1u);
    }
}

// A program that the listing of its directory shows but whose attributes
// cannot be read is found all the same: the run ends with message 103 and
// that cause, without a shell attempt that would report a missing file.
TEST(Launch, AFoundProgramWhoseAttributesFailIsReportedAsItsCause) {
    for (DWORD error : {ERROR_GEN_FAILURE, ERROR_ACCESS_DENIED, ERROR_OUTOFMEMORY}) {
        SCOPED_TRACE(error);
        fake::world w = base_world();
        w.files[u"C:\\cwd\\tool.exe"].attributes_error = error;
        fake::result r = run(w, {"/wait", "tool"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, failure(w, w.messages.at(error)));
        EXPECT_FALSE(r.called("GetBinaryTypeW("));
        EXPECT_FALSE(r.called("ShellExecuteExW("));
    }
    // A name that is not there stays a miss.
    fake::world w = base_world();
    fake::result r = run(w, {"/wait", "tool.com"});
    EXPECT_TRUE(r.called("ShellExecuteExW("));
}

} // namespace
