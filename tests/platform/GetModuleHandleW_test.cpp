// GetModuleHandleW and GetProcAddress: the program and the layer's DLLs are
// always loaded; ntdll exports _vsnprintf and none of the debug services.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <map>
#include <string>

namespace {

struct module_case {
    const char16_t *name;
    const char16_t *module; // the canonical name it stands for; null: not loaded
};

const module_case module_cases[] = {
    {u"ntdll.dll", u"ntdll.dll"},
    {u"NTDLL", u"ntdll.dll"},
    {u"ntdll", u"ntdll.dll"},
    {u"NtDll.Dll", u"ntdll.dll"},
    {u"C:\\windows\\system32\\ntdll.dll", u"ntdll.dll"},
    {u"C:/Windows/System32/NTDLL.DLL", u"ntdll.dll"},
    {u"kernel32.dll", u"kernel32.dll"},
    {u"KERNEL32", u"kernel32.dll"},
    {u"kernelbase.dll", u"kernelbase.dll"},
    {u"user32.dll", u"user32.dll"},
    {u"shell32", u"shell32.dll"},
    {u"ucrtbase.dll", u"ucrtbase.dll"},
    // Not loaded.
    {u"advapi32.dll", nullptr},
    {u"ntdl", nullptr},
    {u"ntdll.dll.dll", nullptr},
    {u"ntdll.exe", nullptr},
    {u"xntdll.dll", nullptr},
    {u"ntdll.dllx", nullptr},
    {u"C:\\windows\\", nullptr},
    {u"", nullptr},
};

TEST(GetModuleHandleW, Cases) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), program);
    // The handle of each module, by its canonical name; all distinct.
    std::map<std::u16string, HMODULE> handles;
    for (const module_case &c : module_cases) {
        std::string trace(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        SCOPED_TRACE(trace);
        SetLastError(0xbeef);
        HMODULE h = GetModuleHandleW(c.name);
        if (!c.module) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, program);
        EXPECT_EQ(GetLastError(), 0xbeefu); // success leaves it alone
        auto known = handles.find(c.module);
        if (known != handles.end()) {
            EXPECT_EQ(h, known->second);
        } else {
            for (const auto &other : handles)
                EXPECT_NE(h, other.second);
            handles[c.module] = h;
        }
    }
}

// ---------------------------------------------------------------- GetProcAddress

typedef int(__cdecl *vsnprintf_proc)(char *, size_t, const char *, va_list);

int call_vsnprintf(vsnprintf_proc proc, char *buffer, size_t count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = proc(buffer, count, format, args);
    va_end(args);
    return r;
}

TEST(GetProcAddress, Cases) {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    ASSERT_NE(ntdll, nullptr);
    ASSERT_NE(kernel32, nullptr);
    struct proc_case {
        const char *name;
        HMODULE module;
        LPCSTR proc;
        FARPROC found; // null: not exported
    } cases[] = {
        {"_vsnprintf", ntdll, "_vsnprintf", (FARPROC)(void *)&_vsnprintf},
        // Names are exact.
        {"another case", ntdll, "_VSNPRINTF", nullptr},
        {"without the underscore", ntdll, "vsnprintf", nullptr},
        {"empty name", ntdll, "", nullptr},
        // The layer's debug services stay private: programs bind their own.
        {"flags service", ntdll, "__vopa_dbg_get_channel_flags", nullptr},
        {"header service", ntdll, "__vopa_dbg_header", nullptr},
        {"output service", ntdll, "__vopa_dbg_output", nullptr},
        {"string service", ntdll, "__vopa_dbg_strdup", nullptr},
        // ntdll's export is not kernel32's or the program's.
        {"in kernel32", kernel32, "_vsnprintf", nullptr},
        {"in the program", GetModuleHandleW(nullptr), "_vsnprintf", nullptr},
        // Nothing is exported by ordinal.
        {"ordinal 1", ntdll, (LPCSTR)(ULONG_PTR)1, nullptr},
        {"ordinal 0xffff", ntdll, (LPCSTR)(ULONG_PTR)0xffff, nullptr},
    };
    for (const proc_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0xbeef);
        FARPROC p = GetProcAddress(c.module, c.proc);
        EXPECT_EQ(p, c.found);
        EXPECT_EQ(GetLastError(), c.found ? 0xbeefu : (DWORD)ERROR_PROC_NOT_FOUND);
    }
}

// What GetProcAddress finds is the function, with its Windows count
// semantics: a text of exactly count characters is left unterminated.
TEST(GetProcAddress, TheExportWorks) {
    auto proc = (vsnprintf_proc)(void *)GetProcAddress(GetModuleHandleW(u"ntdll"), "_vsnprintf");
    ASSERT_NE(proc, nullptr);
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(call_vsnprintf(proc, buffer, sizeof buffer, "%s=%d", "x", 42), 4);
    EXPECT_STREQ(buffer, "x=42");
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(call_vsnprintf(proc, buffer, 4, "%s=%d", "x", 42), 4);
    EXPECT_EQ(std::string(buffer, 5), "x=42#");
    EXPECT_EQ(call_vsnprintf(proc, buffer, 3, "%s=%d", "x", 42), -1);
}

} // namespace
