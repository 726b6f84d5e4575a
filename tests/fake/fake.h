// The fake Win32 platform for the unit tests of launcher/ and debug/.
//
// A test describes a world (environment, files, console, what the shell and
// CreateProcessW answer), then runs the program, or any code, in a child
// process of its own: each run starts from fresh static state, and
// ExitProcess ends it. The run's result holds the exit code, the bytes of
// the standard output and error streams, and every Win32 call the program
// made, in order, as text.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <setjmp.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct nocase_less {
    bool operator()(const std::u16string &a, const std::u16string &b) const;
};

struct file_entry {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    bool image = false; // GetBinaryTypeW succeeds
    // Nonzero: GetFileAttributesW fails with it, while the directory's
    // listing (FindFirstFileW) still shows the file.
    DWORD attributes_error = 0;
};

struct world {
    world();

    // The Win32 environment (GetEnvironmentVariableW).
    std::map<std::u16string, std::u16string, nocase_less> env;
    // The C runtime's environment (getenv), e.g. VOPADEBUG.
    std::map<std::string, std::string> unix_env;

    // Files by full Windows path; their directories exist implicitly.
    std::u16string cwd = u"C:\\cwd";
    std::map<std::u16string, file_entry, nocase_less> files;
    // Unix files that CreateFileW opens through "\\?\unix": the Unix path and
    // the text GetFinalPathNameByHandleW answers for it (e.g. "\\?\D:\a\b").
    std::map<std::u16string, std::u16string> unix_files;
    // When set, GetFinalPathNameByHandleW fails (returns 0).
    bool final_path_fails = false;

    // Console and messages.
    bool stdout_console = false;
    UINT oem_cp = 437;
    std::map<UINT, std::u16string> strings;   // LoadStringW
    std::map<DWORD, std::u16string> messages; // FormatMessageW system texts

    // Threads, time, modules.
    DWORD thread_id = 0x24;
    DWORD process_id = 0x20;
    DWORD tick_count = 0;
    DWORD initial_last_error = 0;
    std::map<std::string, FARPROC> ntdll_exports; // GetProcAddress(ntdll, name)
    std::set<const void *> bad_pointers;          // IsBadStringPtrW says TRUE

    // Processes and the shell.
    DWORD create_process_error = 0; // nonzero: CreateProcessW fails with it
    DWORD create_job_error = 0;     // nonzero: CreateJobObjectA fails with it
    DWORD set_job_error = 0;        // nonzero: SetInformationJobObject fails with it
    std::set<std::u16string, nocase_less> shell_opens; // names ShellExecuteExW accepts
    DWORD shell_error = SE_ERR_NOASSOC;                // hInstApp of a failed ShellExecuteExW
    bool shell_gives_process = true;                   // hProcess under SEE_MASK_NOCLOSEPROCESS
    DWORD child_exit_code = 0;
    DWORD wait_error = 0;      // nonzero: WaitForSingleObject fails with it
    DWORD exit_code_error = 0; // nonzero: GetExitCodeProcess fails with it
    // hInstApp of a failed ShellExecuteExW by name, instead of shell_error.
    std::map<std::u16string, DWORD, nocase_less> shell_errors;

    // Allocations through malloc (also _wcsdup and _strdup): the n-th one
    // (from 0, counted from the start of the run) fails, or every one of
    // exactly this many bytes.
    long fail_allocation = -1;
    long fail_allocation_bytes = -1;
    bool record_allocations = false;
};

struct result {
    int exit_code = -1;  // the ExitProcess code; -1 when the run ended otherwise
    int signal = 0;      // the signal that killed the run, if any
    bool exited = false; // ExitProcess was called
    std::string out;     // standard output: WriteFile bytes, WriteConsoleW text as UTF-8
    std::string err;     // standard error (fd 2)
    std::vector<std::string> calls;
    std::string report; // what the body passed to fake::report

    // The recorded calls of one function, each as "Name(args) -> result".
    std::vector<std::string> calls_to(std::string_view name) const;
    // Whether a recorded call begins with this text.
    bool called(std::string_view prefix) const;
};

// Runs body in a child process with the world w in place.
result run(const world &w, const std::function<void()> &body);
// Runs wmain with "dorix" and args as its argument vector.
result run_dorix(const world &w, const std::vector<std::u16string> &args);
// The index (for fail_allocation) of the first allocation of exactly this
// many bytes in a run of dorix with args; -1 when there is none.
long allocation_index(world w, const std::vector<std::u16string> &args, size_t bytes);

// In-process runs, for the fuzz harness: enter puts the world and the result
// in place as run does in its child. While exit_jump is set, ExitProcess
// records its code in the result, ends the run and longjmps there instead
// of ending the process.
extern jmp_buf *exit_jump;
void enter(world &w, result &r);

// Inside a run.
world &current();
void record(const std::string &call);
void report(const std::string &text);

// Text helpers.
std::string utf8(std::u16string_view text);
std::string utf8(const WCHAR *text); // "(null)" for a null pointer
std::u16string utf16(std::string_view text);

} // namespace fake
