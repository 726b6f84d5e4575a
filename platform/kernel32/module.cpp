// Modules. The program and the layer's DLLs are linked into one executable
// here, so every module is always loaded; a module handle names which one.
// A Windows image that the process runs is the main module, its handle the
// image's base, as on Windows.
#include <windows.h>

#include <string.h>

#include <string_view>

#include "ntdll/ntdll.h"

namespace {

struct module {
    const char16_t *name;
    int tag; // its address is the module handle
};

module modules[] = {
    {u"ntdll.dll", 0},  {u"kernel32.dll", 0}, {u"kernelbase.dll", 0},
    {u"user32.dll", 0}, {u"shell32.dll", 0},  {u"ucrtbase.dll", 0},
};
int main_module;

struct export_entry {
    const char *name;
    FARPROC proc;
};

// ntdll's exports that a program may look up. The layer's debug services
// are not among them: programs use their built-in ones.
const export_entry ntdll_exports[] = {
    {"_vsnprintf", (FARPROC)(void *)&_vsnprintf},
};

module *find_module(std::u16string_view name) {
    for (module &m : modules) {
        std::u16string_view known = m.name;
        // "ntdll" means "ntdll.dll", as LoadLibrary completes a missing extension.
        if (vopa::equal_nocase(name, known) ||
            vopa::equal_nocase(name, known.substr(0, known.size() - 4)))
            return &m;
    }
    return nullptr;
}

} // namespace

namespace vopa {

namespace {
const void *loaded_image;
}

void set_main_image(const void *base) {
    loaded_image = base;
}

const void *main_image() {
    return loaded_image;
}

// SizeOfImage, at the same place in the optional headers of PE32 and PE32+.
size_t main_image_size() {
    if (!loaded_image)
        return 0;
    const unsigned char *base = static_cast<const unsigned char *>(loaded_image);
    DWORD pe, size;
    memcpy(&pe, base + 0x3c, sizeof pe);
    memcpy(&size, base + pe + 24 + 56, sizeof size);
    return size;
}

} // namespace vopa

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName)
        return vopa::main_image() ? (HMODULE)vopa::main_image() : (HMODULE)&main_module;
    std::u16string_view name = lpModuleName;
    // A path names the module by its last component.
    size_t slash = name.find_last_of(u"\\/");
    if (slash != name.npos)
        name.remove_prefix(slash + 1);
    if (module *m = find_module(name))
        return (HMODULE)&m->tag;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule == (HMODULE)&modules[0].tag && !IS_INTRESOURCE(lpProcName)) {
        for (const export_entry &e : ntdll_exports)
            if (strcmp(e.name, lpProcName) == 0)
                return e.proc;
    }
    SetLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
}
