// VirtualQuery and VirtualProtect over the process's own mappings: a region
// is a run of pages with one protection, its base the page that holds the
// address; a protection set is the one read back, and the old one returned.
#include <windows.h>

#include <gtest/gtest.h>

#include "ntdll/ntdll.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const size_t page = (size_t)sysconf(_SC_PAGESIZE);

// Four pages of private memory, unmapped at the end.
struct pages {
    char *base;
    pages() {
        base = (char *)mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
    }
    ~pages() { munmap(base, 4 * page); }
};

TEST(VirtualQuery, DescribesTheRegionThatHoldsAnAddress) {
    pages p;
    ASSERT_NE(p.base, MAP_FAILED);
    ASSERT_EQ(mprotect(p.base + 2 * page, page, PROT_READ), 0);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(p.base + page + 123, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, p.base + page);
    EXPECT_EQ(info.RegionSize, page) << "the region ends where the protection changes";
    EXPECT_EQ(info.State, (DWORD)MEM_COMMIT);
    EXPECT_EQ(info.Protect, (DWORD)PAGE_READWRITE);
    EXPECT_EQ(info.Type, (DWORD)MEM_PRIVATE);
    ASSERT_EQ(VirtualQuery(p.base + 2 * page, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, (DWORD)PAGE_READONLY);
    EXPECT_EQ(info.RegionSize, page);

    // Code is executable and read-only; a page no mapping holds is free.
    ASSERT_EQ(VirtualQuery((const void *)&VirtualQuery, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, (DWORD)PAGE_EXECUTE_READ);
    EXPECT_EQ(info.Type, (DWORD)MEM_MAPPED);
    munmap(p.base + 3 * page, page);
    ASSERT_EQ(VirtualQuery(p.base + 3 * page, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, (DWORD)MEM_FREE);
    EXPECT_EQ(info.Protect, (DWORD)PAGE_NOACCESS);
    mmap(p.base + 3 * page, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);

    EXPECT_EQ(VirtualQuery(p.base, &info, sizeof info - 1), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_LENGTH);
}

// A Windows image the process runs shows as one: MEM_IMAGE from its base
// for its SizeOfImage, whatever the pages' protection.
TEST(VirtualQuery, TheMainImageIsAnImage) {
    pages p;
    ASSERT_NE(p.base, MAP_FAILED);
    const uint32_t pe = 0x80, size_of_image = uint32_t(2 * page);
    memcpy(p.base + 0x3c, &pe, 4);
    memcpy(p.base + pe, "PE\0\0", 4);
    memcpy(p.base + pe + 24 + 56, &size_of_image, 4);
    ASSERT_EQ(mprotect(p.base + page, page, PROT_READ | PROT_EXEC), 0);
    vopa::set_main_image(p.base);
    MEMORY_BASIC_INFORMATION inside, after;
    SIZE_T got_inside = VirtualQuery(p.base + page + 5, &inside, sizeof inside);
    SIZE_T got_after = VirtualQuery(p.base + 2 * page, &after, sizeof after);
    HMODULE module = GetModuleHandleW(nullptr);
    vopa::set_main_image(nullptr);
    ASSERT_EQ(got_inside, sizeof inside);
    EXPECT_EQ(inside.Type, (DWORD)MEM_IMAGE);
    EXPECT_EQ(inside.AllocationBase, p.base);
    EXPECT_EQ(inside.BaseAddress, p.base + page);
    EXPECT_EQ(inside.RegionSize, page);
    EXPECT_EQ(inside.Protect, (DWORD)PAGE_EXECUTE_READ);
    ASSERT_EQ(got_after, sizeof after);
    EXPECT_EQ(after.Type, (DWORD)MEM_PRIVATE) << "the pages after the image are not of it";
    EXPECT_EQ(module, (HMODULE)p.base) << "the image is the main module";
    EXPECT_NE(GetModuleHandleW(nullptr), (HMODULE)p.base);
}

struct protect_case {
    DWORD protect;
    bool readable, writable;
};

const protect_case protect_cases[] = {
    {PAGE_READONLY, true, false},     {PAGE_READWRITE, true, true},
    {PAGE_EXECUTE_READ, true, false}, {PAGE_EXECUTE_READWRITE, true, true},
    {PAGE_NOACCESS, false, false},
};

TEST(VirtualProtect, SetsWhatVirtualQueryReadsBack) {
    pages p;
    ASSERT_NE(p.base, MAP_FAILED);
    DWORD old = 0;
    DWORD expected_old = PAGE_READWRITE;
    for (const protect_case &c : protect_cases) {
        SCOPED_TRACE(c.protect);
        // Two bytes across a page boundary: both pages change.
        ASSERT_TRUE(VirtualProtect(p.base + page - 1, 2, c.protect, &old));
        EXPECT_EQ(old, expected_old);
        expected_old = c.protect;
        for (size_t i = 0; i < 2; i++) {
            MEMORY_BASIC_INFORMATION info;
            ASSERT_EQ(VirtualQuery(p.base + i * page, &info, sizeof info), sizeof info);
            EXPECT_EQ(info.Protect, c.protect);
        }
        MEMORY_BASIC_INFORMATION after;
        ASSERT_EQ(VirtualQuery(p.base + 2 * page, &after, sizeof after), sizeof after);
        EXPECT_EQ(after.Protect, (DWORD)PAGE_READWRITE) << "the next page keeps its protection";
    }
    EXPECT_FALSE(VirtualProtect(p.base, 1, PAGE_READWRITE | PAGE_GUARD, &old));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VirtualProtect(p.base, 1, PAGE_READWRITE, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace
