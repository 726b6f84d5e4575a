// The fake platform's processes, jobs and shell.
#include "fake/fake.h"

#include <stdio.h>
#include <string.h>

#include "ntdll/ntdll.h"

namespace {

// In an unnamed namespace, so it does not clash with the function of the same name in the file
// system part.
std::string hex(DWORD v) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08x", (unsigned)v);
    return buffer;
}

// Used only for their addresses, which serve as handles that handle_name can tell apart.
int process_handle, thread_handle, job_handle;

// The caller's 1024 bytes hold a count and the entries.
struct attribute_list {
    // Must be 0 before the first update; InitializeProcThreadAttributeList clears it.
    DWORD count;
    struct {
        DWORD_PTR attribute;
        // The caller's pointer, not a copy: what it points to must stay alive and unchanged until
        // CreateProcessW reads it.
        void *value;
        SIZE_T size;
    } entries[4];
};

} // namespace

// Turns handles into fixed words, so that log lines do not depend on addresses. A handle it does
// not know, the thread's included, shows as "?".
static std::string handle_name(HANDLE h) {
    if (h == (HANDLE)&process_handle)
        return "process";
    if (h == (HANDLE)&job_handle)
        return "job";
    return h ? "?" : "NULL";
}

extern "C" BOOL WINAPI GetBinaryTypeW(LPCWSTR name, LPDWORD type) {
    auto &files = fake::current().files;
    auto it = files.find(name);
    // The file must be listed and marked as an image; each one that is gets reported as 64-bit.
    bool image = it != files.end() && it->second.image;
    fake::record("GetBinaryTypeW(" + fake::utf8(name) + ") -> " + (image ? "TRUE" : "FALSE"));
    if (!image) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    *type = SCS_64BIT_BINARY;
    return TRUE;
}

extern "C" BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                                         DWORD count, DWORD flags, PSIZE_T size) {
    fake::record("InitializeProcThreadAttributeList(" + std::string(list ? "list" : "NULL") + ", " +
                 std::to_string(count) + ", " + std::to_string(flags) + ", " +
                 std::to_string(*size) + ")");
    // A null list is accepted and writes nothing. The size is only read for the log and not
    // updated, so the caller must bring a buffer large enough for attribute_list.
    if (list)
        memset(list, 0, sizeof(attribute_list));
    return TRUE;
}

extern "C" BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                                 DWORD_PTR attribute, PVOID value, SIZE_T size,
                                                 PVOID previous, PSIZE_T returned) {
    std::string shown = "?";
    // The value is read only when attribute and size agree, a WORD for the machine or a HANDLE for
    // the job; any other pair is logged as "?".
    if (attribute == PROC_THREAD_ATTRIBUTE_MACHINE_TYPE && size == 2)
        shown = hex(*(WORD *)value);
    else if (attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST && size == sizeof(HANDLE))
        shown = handle_name(*(HANDLE *)value);
    fake::record("UpdateProcThreadAttribute(" + std::to_string(flags) + ", " +
                 hex(DWORD(attribute)) + ", " + shown + ", " + std::to_string(size) + ", " +
                 (previous ? "prev" : "NULL") + ", " + (returned ? "ret" : "NULL") + ")");
    attribute_list *l = (attribute_list *)list;
    // There are four entries, so a fifth update is refused instead of writing past the array.
    if (l->count >= 4)
        return FALSE;
    l->entries[l->count++] = {attribute, value, size};
    return TRUE;
}

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES pa,
                                      LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags,
                                      LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                                      LPPROCESS_INFORMATION pi) {
    // The attributes as the list holds them when the process is created.
    std::string machine = "none", jobs;
    // Both the size and the flag must announce the extended structure before the cast; with a
    // plain STARTUPINFOW there is no attribute list to read. The log then says "machine=none".
    if (si->cb == sizeof(STARTUPINFOEXW) && (flags & EXTENDED_STARTUPINFO_PRESENT)) {
        auto *l = (attribute_list *)((STARTUPINFOEXW *)si)->lpAttributeList;
        // The stored pointers are followed only now, so a value changed since the update shows up
        // here. A later machine entry replaces an earlier one, while each job adds its own word.
        for (DWORD i = 0; l && i < l->count; i++) {
            if (l->entries[i].attribute == PROC_THREAD_ATTRIBUTE_MACHINE_TYPE)
                machine = hex(*(WORD *)l->entries[i].value);
            else if (l->entries[i].attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST)
                jobs += " job=" + handle_name(*(HANDLE *)l->entries[i].value);
        }
    }
    // Every field of the startup information that the program may set.
    std::string startup = "cb=" + std::to_string(si->cb) + " flags=" + hex(si->dwFlags) +
                          " show=" + std::to_string(si->wShowWindow) +
                          " title=" + fake::utf8(si->lpTitle) + " machine=" + machine + jobs;
    // These fields are reduced to one marker, so an exact comparison of the log line notices any
    // of them being set without depending on pointer values.
    bool other_fields = si->lpReserved || si->lpDesktop || si->dwX || si->dwY || si->dwXSize ||
                        si->dwYSize || si->dwXCountChars || si->dwYCountChars ||
                        si->dwFillAttribute || si->cbReserved2 || si->lpReserved2 ||
                        si->hStdInput || si->hStdOutput || si->hStdError;
    if (other_fields)
        startup += " other-fields-set";
    // Zero means that the process starts; any other value becomes the last error, and the process
    // information is left untouched.
    DWORD error = fake::current().create_process_error;
    fake::record("CreateProcessW(" + fake::utf8(app) + ", " + fake::utf8(cmdline) + ", " +
                 (pa ? "pa" : "NULL") + ", " + (ta ? "ta" : "NULL") + ", " +
                 std::to_string(inherit) + ", " + hex(flags) + ", " + (env ? "env" : "NULL") +
                 ", " + fake::utf8(dir) + ", " + startup + ") -> " + (error ? "FALSE" : "TRUE"));
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    pi->hProcess = (HANDLE)&process_handle;
    pi->hThread = (HANDLE)&thread_handle;
    // Fixed ids, so that anything derived from them is the same in every run.
    pi->dwProcessId = 100;
    pi->dwThreadId = 101;
    return TRUE;
}

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *info) {
    const fake::world &w = fake::current();
    // Only files the world lists can be opened, and a null file name fails without a lookup.
    bool ok = info->lpFile && w.shell_opens.count(info->lpFile);
    fake::record(
        "ShellExecuteExW(cbSize=" + std::to_string(info->cbSize) + " fMask=" + hex(info->fMask) +
        " hwnd=" + (info->hwnd ? "set" : "NULL") + " verb=" + fake::utf8(info->lpVerb) +
        " file=" + fake::utf8(info->lpFile) + " params=" + fake::utf8(info->lpParameters) +
        " dir=" + fake::utf8(info->lpDirectory) + " show=" + std::to_string(info->nShow) +
        " class=" + fake::utf8(info->lpClass) +
        (info->lpIDList || info->hkeyClass || info->dwHotKey || info->hIcon ? " other-fields-set"
                                                                            : "") +
        ") -> " + (ok ? "TRUE" : "FALSE"));
    if (!ok) {
        // An error given for this very file wins over the world's general shell_error.
        auto named = info->lpFile ? w.shell_errors.find(info->lpFile) : w.shell_errors.end();
        DWORD error = named != w.shell_errors.end() ? named->second : w.shell_error;
        info->hInstApp = (HINSTANCE)(uintptr_t)error;
        // SE_ERR_NOASSOC (31) is a shell code with its own Win32 counterpart, ERROR_NO_ASSOCIATION
        // (1155). So hInstApp holds 31 while GetLastError gives 1155; other codes are the same in
        // both.
        SetLastError(error == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : error);
        return FALSE;
    }
    // ShellExecuteEx reports success with a value above 32, and 42 is one such value.
    info->hInstApp = (HINSTANCE)(uintptr_t)42;
    // The caller must ask for the process and the world must grant it. Otherwise the call still
    // succeeds and hProcess keeps what the caller put there.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) && w.shell_gives_process)
        info->hProcess = (HANDLE)&process_handle;
    return TRUE;
}

extern "C" HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES sa, LPCSTR name) {
    DWORD error = fake::current().create_job_error;
    fake::record(std::string("CreateJobObjectA(") + (sa ? "sa" : "NULL") + ", " +
                 (name ? name : "NULL") + ")" + (error ? " -> NULL" : ""));
    if (error) {
        SetLastError(error);
        return nullptr;
    }
    // Every call returns the same handle, so two jobs cannot be told apart in the log.
    return (HANDLE)&job_handle;
}

extern "C" BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info,
                                               DWORD size) {
    auto *limits = (JOBOBJECT_EXTENDED_LIMIT_INFORMATION *)info;
    // The limits must be zero but for the flags.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION zero;
    // The memcmp below compares every byte, padding too, so the blank is made with memset. Once
    // the caller's flags are copied in, a difference can come only from another field or from
    // padding the caller did not clear.
    memset(&zero, 0, sizeof zero);
    zero.BasicLimitInformation.LimitFlags = limits->BasicLimitInformation.LimitFlags;
    bool others_zero = memcmp(&zero, limits, sizeof zero) == 0;
    fake::record("SetInformationJobObject(" + handle_name(job) + ", " + std::to_string(cls) + ", " +
                 hex(limits->BasicLimitInformation.LimitFlags) + ", " + std::to_string(size) + ")" +
                 (others_zero ? "" : " other-fields-set"));
    DWORD error = fake::current().set_job_error;
    // A configured error comes first; without one, a null job still fails with
    // ERROR_INVALID_HANDLE.
    if (error || !job) {
        SetLastError(error ? error : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process) {
    fake::record("AssignProcessToJobObject(" + handle_name(job) + ", " + handle_name(process) +
                 ")");
    // Success depends on the process handle alone; the job is only logged.
    return process != nullptr;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    // The timeout is logged in hex, so INFINITE reads as 0xffffffff. Nothing really waits: a
    // non-null handle counts as signalled at once.
    fake::record("WaitForSingleObject(" + handle_name(h) + ", " + hex(ms) + ")");
    if (h && fake::current().wait_error) {
        SetLastError(fake::current().wait_error);
        return WAIT_FAILED;
    }
    return h ? WAIT_OBJECT_0 : WAIT_FAILED;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
    fake::record("GetExitCodeProcess(" + handle_name(h) + ")");
    // A null handle fails before the world's error is looked at. On either failure the caller's
    // code is left as it was.
    if (!h)
        return FALSE;
    if (fake::current().exit_code_error) {
        SetLastError(fake::current().exit_code_error);
        return FALSE;
    }
    *code = fake::current().child_exit_code;
    return TRUE;
}

extern "C" LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR, int *n) {
    *n = 0;
    // A stub that reports no arguments and no array, whatever the command line; n must not be
    // null.
    return nullptr;
}

namespace fake {

// Finds the fail_allocation value that hits the first malloc of the given size. It does a trial
// run with failures off and mallocs logged; the index holds for a later run as long as that run
// makes the same mallocs up to there. The world is a copy, so the caller's settings stay as they
// are.
long allocation_index(world w, const std::vector<std::u16string> &args, size_t bytes) {
    w.record_allocations = true;
    w.fail_allocation = -1;
    w.fail_allocation_bytes = -1;
    result r = run_dorix(w, args);
    long index = 0;
    for (const std::string &call : r.calls) {
        // Other calls are passed over, so that index counts just as __wrap_malloc does.
        if (!call.starts_with("malloc("))
            continue;
        // For the log "malloc(8)", "HeapAlloc(4)", "malloc(32)" and 32 bytes, the first line
        // raises index to 1, the second is skipped and the third returns 1.
        if (call == "malloc(" + std::to_string(bytes) + ")")
            return index;
        index++;
    }
    // No malloc had that size. Used as fail_allocation, -1 makes nothing fail, so a caller should
    // check for it.
    return -1;
}

} // namespace fake
