// The fake platform's runner, and its heap, errors, threads, time and
// modules.
#include "fake/fake.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ntdll/ntdll.h"

// Used directly by HeapAlloc, so that heap blocks stay out of the malloc count and are not failed
// by it.
extern "C" void *__real_malloc(size_t size);

namespace fake {

namespace {

// Neither pointer owns its object. Both are set by the child in run or by enter; current
// dereferences the_world unchecked, so one of those must come first.
world *the_world;
result *the_result;
// While false, __wrap_malloc passes straight through, which leaves the test runner's own
// allocations uncounted.
bool in_run;
// The index that the next counted malloc will get, starting at 0.
long allocations;
DWORD last_error;
int result_fd = -1;

// Writes the length, a colon and the bytes, so "abc" becomes "3:abc". Since the length comes
// first, a field may itself hold colons, newlines or nulls.
void put_field(std::string &out, const std::string &field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Reads the field at pos and moves pos past it. In "3:abc1:x" from 0, the colon is at 1 and the
// length is 3, so pos becomes 5, where the next field starts. Without a colon it returns an empty
// string and leaves pos alone.
std::string get_field(const std::string &in, size_t &pos) {
    size_t colon = in.find(':', pos);
    if (colon == std::string::npos)
        return {};
    size_t n = std::stoul(in.substr(pos, colon - pos));
    std::string field = in.substr(colon + 1, n);
    pos = colon + 1 + n;
    return field;
}

// The child's last act: everything the parent will look at goes into the
// result file.
[[noreturn]] void finish(int code, bool exited) {
    // The _exit at the end does not flush stdio, so buffered text would be lost without this.
    fflush(nullptr);
    std::string data;
    // The order of the fields must match the order in which run reads them back. The number of
    // calls goes before the calls so that the reader knows how many follow.
    put_field(data, std::to_string(code));
    put_field(data, exited ? "1" : "0");
    put_field(data, the_result->out);
    put_field(data, the_result->report);
    put_field(data, std::to_string(the_result->calls.size()));
    for (const std::string &c : the_result->calls)
        put_field(data, c);
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from what is already done.
    while (done < data.size()) {
        ssize_t n = write(result_fd, data.data() + done, data.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // Skips the exit handlers and static destructors inherited from the test runner. The status is
    // 0 whatever the program's code was; that code travels in the file.
    _exit(0);
}

std::string read_all(int fd) {
    std::string data;
    // The child shares the file offset after the fork, so it stands at the end of what the child
    // wrote until it is moved back.
    lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, size_t(n));
    return data;
}

int temp_file() {
    char name[] = "/tmp/dorix-fake-XXXXXX";
    int fd = mkstemp(name);
    // With its name gone at once, the file lives only through its descriptors and vanishes with
    // the last of them, even after a crash.
    unlink(name);
    return fd;
}

} // namespace

// Keys that differ only in case count as the same key, so a lookup with this order ignores case.
bool nocase_less::operator()(const std::u16string &a, const std::u16string &b) const {
    return vopa::compare_nocase(a, b) < 0;
}

// The defaults of each new world. LoadStringW looks up strings by id and FormatMessageW looks up
// messages; an id without an entry is reported as not found.
world::world() {
    strings[101] = u"Usage: dorix [options] program_filename [...]\n";
    strings[103] = u"Application could not be started, or no application associated with the "
                   u"specified file.\nShellExecuteEx failed";
    strings[104] = u"Could not translate the specified Unix filename to a DOS filename.";
    messages[2] = u"The system cannot find the file specified.\n";
    messages[5] = u"Access is denied.\n";
    messages[14] = u"Not enough memory resources are available to complete this operation.\n";
    messages[31] = u"A device attached to the system is not functioning.\n";
    messages[193] = u"%1 is not a valid Win32 application.\n";
    messages[267] = u"The directory name is invalid.\n";
    messages[1155] = u"No application is associated with the specified file for this operation.\n";
}

std::vector<std::string> result::calls_to(std::string_view name) const {
    std::vector<std::string> found;
    // The bracket must follow the name directly, so "CreateFile" does not find "CreateFileW(...)".
    // The size test keeps the index within the string.
    for (const std::string &c : calls)
        if (c.size() > name.size() && c.compare(0, name.size(), name) == 0 && c[name.size()] == '(')
            found.push_back(c);
    return found;
}

bool result::called(std::string_view prefix) const {
    // A plain prefix test, looser than calls_to: "CreateFile" does match "CreateFileW(...)", and
    // arguments can be part of the prefix.
    for (const std::string &c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

result run(const world &w, const std::function<void()> &body) {
    // Text still buffered at the fork would exist in both processes and be written twice, as the
    // child flushes too.
    fflush(nullptr);
    int results = temp_file();
    int errors = temp_file();
    // The body runs in a process of its own, so it can exit, crash or change globals without
    // touching the test runner. Only the two files and the wait status come back.
    pid_t pid = fork();
    if (pid == 0) {
        // The child: the world in place, fd 2 captured, then the body.
        static world child_world = w;
        static result child_result;
        the_world = &child_world;
        the_result = &child_result;
        result_fd = results;
        dup2(errors, 2);
        // The debug settings come from the world alone, never from the
        // environment the tests happen to run in.
        unsetenv("VOPADEBUG");
        for (const auto &[name, value] : child_world.unix_env)
            setenv(name.c_str(), value.c_str(), 1);
        last_error = child_world.initial_last_error;
        allocations = 0;
        // Switched on last, so that the setup above is not counted and the body's first malloc has
        // index 0.
        in_run = true;
        body();
        // Reached only when the body returns; a call to ExitProcess ends in end_run instead and
        // sets exited.
        finish(-1, false);
    }
    result r;
    int status = 0;
    // The files are complete only once the child has ended, so the wait must come before reading
    // them.
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.err = read_all(errors);
    std::string data = read_all(results);
    close(results);
    close(errors);
    if (!data.empty()) {
        size_t pos = 0;
        r.exit_code = std::stoi(get_field(data, pos));
        r.exited = get_field(data, pos) == "1";
        r.out = get_field(data, pos);
        r.report = get_field(data, pos);
        size_t n = std::stoul(get_field(data, pos));
        for (size_t i = 0; i < n; i++)
            r.calls.push_back(get_field(data, pos));
    } else if (WIFEXITED(status)) {
        // The child ended without reaching ExitProcess or the end of the
        // body (a sanitizer report, for example): keep its status.
        r.exit_code = 1000 + WEXITSTATUS(status);
    }
    return r;
}

result run_dorix(const world &w, const std::vector<std::u16string> &args) {
    return run(w, [&args] {
        static std::vector<std::u16string> storage;
        storage.clear();
        storage.push_back(u"dorix");
        storage.insert(storage.end(), args.begin(), args.end());
        static std::vector<WCHAR *> argv;
        argv.clear();
        // Pointers are taken only after storage is complete, since a later insertion could move
        // the strings and leave argv dangling.
        for (std::u16string &a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        static WCHAR *envp[] = {nullptr};
        // The return value is dropped: if wmain returns, the result has exit_code -1 and exited
        // false. With two args, argc is 3.
        wmain(int(storage.size()), argv.data(), envp);
    });
}

// When set, end_run jumps here instead of ending the process. The setjmp frame must still be
// active, and no destructor should be due in the frames jumped over.
jmp_buf *exit_jump;

// What run does in its child before the body, without the fork: the
// allocations count from here, and fail as the world says.
void enter(world &w, result &r) {
    // Keeps the addresses, not copies, so both objects must outlive the run.
    the_world = &w;
    the_result = &r;
    last_error = w.initial_last_error;
    allocations = 0;
    in_run = true;
}

world &current() {
    return *the_world;
}

void record(const std::string &call) {
    // Before a run there is no result, and the call is simply not logged.
    if (the_result)
        the_result->calls.push_back(call);
}

void report(const std::string &text) {
    if (the_result)
        the_result->report += text;
}

std::string utf8(std::u16string_view text) {
    return vopa::unix_from_utf16(text);
}

std::string utf8(const WCHAR *text) {
    // Keeps a null pointer distinct from an empty string in the log.
    return text ? utf8(std::u16string_view(text)) : "(null)";
}

std::u16string utf16(std::string_view text) {
    return vopa::utf16_from_unix(text);
}

// For the other parts of the fake.
void append_output(const std::string &bytes) {
    the_result->out += bytes;
}
[[noreturn]] void end_run(int code) {
    if (exit_jump) {
        // Stops the counting, so that mallocs after the jump neither fail nor move the index.
        in_run = false;
        the_result->exit_code = code;
        the_result->exited = true;
        longjmp(*exit_jump, 1);
    }
    finish(code, true);
}

} // namespace fake

// ---------------------------------------------------------------- allocation

extern "C" void *__wrap_malloc(size_t size) {
    using namespace fake;
    // With the linker's malloc wrapping, calls to malloc arrive here. One can be made to fail by
    // its index or by its size: with fail_allocation 2, the third malloc of the run returns null.
    // An index is not negative, so -1 turns that choice off.
    if (in_run) {
        long index = allocations++;
        bool fail =
            index == the_world->fail_allocation || (long)size == the_world->fail_allocation_bytes;
        if (the_world->record_allocations)
            record("malloc(" + std::to_string(size) + ")" + (fail ? " -> NULL" : ""));
        if (fail)
            return nullptr;
    }
    return __real_malloc(size);
}

// ---------------------------------------------------------------- kernel32

namespace {
int heap;
}

extern "C" HANDLE WINAPI GetProcessHeap(void) {
    return &heap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
    fake::record("HeapAlloc(" + std::to_string(bytes) + ")");
    // At least one byte is asked for, so that null can only mean failure.
    void *p = __real_malloc(bytes ? bytes : 1);
    if (p && (flags & HEAP_ZERO_MEMORY))
        memset(p, 0, bytes);
    return p;
}

extern "C" LPVOID WINAPI HeapReAlloc(HANDLE, DWORD, LPVOID mem, SIZE_T bytes) {
    fake::record("HeapReAlloc(" + std::to_string(bytes) + ")");
    // A realloc to size 0 may free the block and return null; asking for one byte avoids that.
    return realloc(mem, bytes ? bytes : 1);
}

extern "C" BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID mem) {
    free(mem);
    return TRUE;
}

extern "C" DWORD WINAPI GetLastError(void) {
    fake::record("GetLastError() -> " + std::to_string(fake::last_error));
    return fake::last_error;
}

extern "C" void WINAPI SetLastError(DWORD code) {
    // Fake functions that fail through this call therefore leave an entry of their own in the log.
    fake::record("SetLastError(" + std::to_string(code) + ")");
    fake::last_error = code;
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) {
    return fake::current().thread_id;
}
extern "C" DWORD WINAPI GetCurrentProcessId(void) {
    return fake::current().process_id;
}
extern "C" DWORD WINAPI GetTickCount(void) {
    return fake::current().tick_count;
}

extern "C" void WINAPI ExitProcess(UINT code) {
    // Recorded first, because end_run does not return and the calls are written out there.
    fake::record("ExitProcess(" + std::to_string(code) + ")");
    fake::end_run(int(code));
}

namespace {
int main_module, ntdll_module;
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
    fake::record("GetModuleHandleW(" + fake::utf8(name) + ")");
    if (!name)
        return (HMODULE)&main_module;
    if (vopa::equal_nocase(name, u"ntdll.dll"))
        return (HMODULE)&ntdll_module;
    // Set directly rather than through SetLastError, so no extra entry appears in the log.
    fake::last_error = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    fake::record(std::string("GetProcAddress(") +
                 (module == (HMODULE)&ntdll_module ? "ntdll" : "?") + ", " + name + ")");
    if (module == (HMODULE)&ntdll_module) {
        // The world decides which ntdll exports exist, so a test can take one away by leaving it
        // out of the map.
        auto it = fake::current().ntdll_exports.find(name);
        if (it != fake::current().ntdll_exports.end())
            return it->second;
    }
    fake::last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
}

extern "C" BOOL WINAPI IsBadStringPtrW(LPCWSTR s, UINT_PTR) {
    // Looks up the pointer's value and does not read the string, so a test may list an address
    // that cannot be read.
    return fake::current().bad_pointers.count(s) ? TRUE : FALSE;
}
