// The whole command line through wmain, on the fake platform, in process.
//
// Input: one byte of world settings, then the arguments, each ended by a
// NUL byte. The program's sources are compiled in here so that each input
// starts from the static state of a new process: opts and the debug
// channels are reset, and every block the program allocates (it frees none
// by design) is freed after the run. ExitProcess returns here by longjmp.
// The fake keeps one entry per opened file for the whole process, so this
// target runs with -detect_leaks=0.
#include <windows.h>
#include <shellapi.h>

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug/debug.h"
#include "fake/fake.h"
#include "fuzz/fuzz.h"

#include "debug/debug.cpp"
#include "fuzz/debug_state.h"

// Every block the program allocates, to be freed after its run.
static std::vector<void *> program_blocks;

static void *tracked_malloc(size_t size) {
    void *p = malloc(size);
    if (p)
        program_blocks.push_back(p);
    return p;
}

static void tracked_free(void *p) {
    auto it = std::find(program_blocks.begin(), program_blocks.end(), p);
    if (it != program_blocks.end())
        program_blocks.erase(it);
    free(p);
}

// One allocation, as the runtime's _wcsdup makes it: a failing malloc in
// the world fails it too.
static WCHAR *tracked_wcsdup(const WCHAR *s) {
    size_t n = wcslen(s) + 1;
    WCHAR *copy = (WCHAR *)tracked_malloc(n * sizeof(WCHAR));
    if (copy)
        memcpy(copy, s, n * sizeof(WCHAR));
    return copy;
}

#define malloc tracked_malloc
#define free tracked_free
#define _wcsdup tracked_wcsdup
#include "launcher/dorix.cpp"
#undef malloc
#undef free
#undef _wcsdup

namespace {

const DWORD child_exit_code = 42;

// A small world with something behind each stage: PATH with a quoted
// element, files with and without images, names the shell opens (one only
// with an extension from PATHEXT), and Unix files whose Windows names are on
// a drive, on a share, or too long for the first buffer.
fake::world base_world() {
    fake::world w;
    w.env[u"PATH"] = u"C:\\bin;\"C:\\quoted;dir\";C:\\tools;relative;;C:\\missing";
    w.env[u"PATHEXT"] = u".COM;.EXE;.BAT;.CMD;";
    const fake::file_entry plain, image = {FILE_ATTRIBUTE_NORMAL, true};
    w.files[u"C:\\bin\\notepad.exe"] = image;
    w.files[u"C:\\bin\\notepad.txt"] = plain;
    w.files[u"C:\\bin\\tool.cmd"] = plain;
    w.files[u"C:\\quoted;dir\\q.exe"] = image;
    w.files[u"C:\\tools\\ls"] = image;
    w.files[u"C:\\cwd\\readme.txt"] = plain;
    w.files[u"C:\\cwd\\prog.exe"] = image;
    w.files[u"C:\\cwd\\sub\\x.bat"] = plain;
    w.files[u"Z:\\home\\me\\file.txt"] = plain;
    w.files[u"Z:\\usr\\bin\\tool"] = image;
    w.shell_opens = {u"C:\\cwd\\readme.txt", u"C:\\bin\\tool.cmd", u"Z:\\home\\me\\file.txt",
                     u"http://example.com/", u"notes.BAT"};
    w.shell_errors[u"missing.doc"] = SE_ERR_FNF;
    w.unix_files[u"/home/me/file.txt"] = u"\\\\?\\Z:\\home\\me\\file.txt";
    w.unix_files[u"/usr/bin/tool"] = u"\\\\?\\Z:\\usr\\bin\\tool";
    w.unix_files[u"/net/x"] = u"\\\\?\\UNC\\server\\share\\x";
    w.unix_files[u"/l"] = u"\\\\?\\Z:\\a\\long\\path\\that\\does\\not\\fit\\the\\first\\buffer";
    w.unix_files[u"/r"] = u"\\\\?\\";
    w.child_exit_code = child_exit_code;
    return w;
}

// The settings byte.
enum : uint8_t {
    stdout_console = 0x01,
    trace_on = 0x02,             // VOPADEBUG switches the program's trace class on
    create_process_fails = 0x04, // with ERROR_BAD_EXE_FORMAT, whose text has %1
    final_path_fails = 0x08,
    shell_gives_no_process = 0x10,
    no_pathext = 0x20,
    allocation_shift = 6, // the top two bits, n: allocation n - 1 fails (none for 0)
};

void apply(fake::world &w, uint8_t settings) {
    w.stdout_console = settings & stdout_console;
    w.create_process_error = settings & create_process_fails ? ERROR_BAD_EXE_FORMAT : 0;
    w.final_path_fails = settings & final_path_fails;
    w.shell_gives_process = !(settings & shell_gives_no_process);
    if (settings & no_pathext)
        w.env.erase(u"PATHEXT");
    w.fail_allocation = (long)(settings >> allocation_shift) - 1;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Every debug line of the program has the header of thread 0x24, class err
// or trace, channel dorix.
void check_debug_lines(const std::string &err) {
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        fuzz::check(end != std::string::npos, "a debug line ends with a newline");
        std::string line = err.substr(start, end - start);
        fuzz::check(starts_with(line, "0024:err:dorix:") || starts_with(line, "0024:trace:dorix:"),
                    "a debug line has the header of its class on channel dorix");
        start = end + 1;
    }
}

// The launched program gets back exactly the arguments that followed the
// target: the parameter string splits into the tail of the argument vector.
void check_parameters(const std::vector<std::u16string> &args) {
    if (!opts.lpParameters)
        return;
    std::u16string line = u"\"x\" ";
    line += opts.lpParameters;
    std::vector<std::u16string> back = vopa::split_command_line(line, true);
    back.erase(back.begin());
    fuzz::check(back.size() <= args.size() &&
                    std::equal(back.begin(), back.end(), args.end() - (long)back.size()),
                "the parameter string splits into the arguments after the target");
}

bool last_call_succeeded(const fake::result &r, const char *name) {
    std::vector<std::string> calls = r.calls_to(name);
    return !calls.empty() && calls.back().ends_with("-> TRUE");
}

void check_outcome(const fake::result &r, bool allocation_fails) {
    fuzz::check(r.exited, "every path ends in ExitProcess");
    int code = r.exit_code;
    fuzz::check(code == 0 || code == 1 || code == (int)child_exit_code,
                "the exit code is 0, 1 or the child's");
    if (code == 1) {
        // A failed allocation may also take the buffer of the message.
        if (!allocation_fails)
            fuzz::check(!r.out.empty(), "exit code 1 comes with a message");
        return;
    }
    fuzz::check(r.out.empty(), "a launch prints nothing");
    fuzz::check(last_call_succeeded(r, "CreateProcessW") ||
                    last_call_succeeded(r, "ShellExecuteExW"),
                "exit code 0 or the child's follows a launch");
    if (code == (int)child_exit_code) {
        fuzz::check(r.called("SetConsoleCtrlHandler(NULL, TRUE)") &&
                        r.called("WaitForSingleObject(process"),
                    "the child's exit code follows a wait with Ctrl+C ignored");
    } else {
        fuzz::check(!r.called("WaitForSingleObject("), "exit code 0 comes without a wait");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fake::world base = base_world();
    static fake::world w;
    static fake::result r;
    static std::vector<std::u16string> args;
    static std::vector<WCHAR *> argv;
    static WCHAR *envp[] = {nullptr};
    static jmp_buf exit_jump;
    static captured_stderr err;

    if (size == 0)
        return 0;
    const uint8_t settings = data[0];
    args = fuzz::arguments_of(data + 1, size - 1);
    static std::u16string program_name = u"dorix";
    argv.clear();
    argv.push_back(program_name.data());
    for (std::u16string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    w = base;
    apply(w, settings);
    r = fake::result{};
    program_blocks.reserve(64);
    if (settings & trace_on)
        setenv("VOPADEBUG", "trace+dorix", 1);
    else
        unsetenv("VOPADEBUG");

    err.begin();
    fake::exit_jump = &exit_jump;
    fake::enter(w, r);
    if (setjmp(exit_jump) == 0) {
        wmain((int)argv.size() - 1, argv.data(), envp);
        fuzz::fail("wmain returned");
    }
    fake::exit_jump = nullptr;
    std::string debug_lines = err.end();

    check_outcome(r, w.fail_allocation >= 0);
    check_debug_lines(debug_lines);
    check_parameters(args);

    for (void *p : program_blocks)
        free(p);
    program_blocks.clear();
    opts = launch_settings{};
    reset_debug_state();
    return 0;
}
