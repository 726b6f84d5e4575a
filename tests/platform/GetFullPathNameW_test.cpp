// GetFullPathNameW: the Win32 rules for full path names, as a pure function
// of the name and the current directory, and the call itself on the
// process's real current directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "ntdll/ntdll.h"

namespace {

struct full_path_case {
    const char16_t *name;
    const char16_t *current_dir;
    const char16_t *full; // empty: no full path
};

const full_path_case cases[] = {
    // Relative names, both slashes, runs of separators.
    {u"foo", uR"(C:\cwd)", uR"(C:\cwd\foo)"},
    {u"a/b\\c", uR"(C:\cwd)", uR"(C:\cwd\a\b\c)"},
    {u"a//b\\\\c", uR"(C:\cwd)", uR"(C:\cwd\a\b\c)"},
    {u"foo", uR"(C:\)", uR"(C:\foo)"},
    {u"dir\\", uR"(C:\cwd)", uR"(C:\cwd\dir\)"},
    {u"dir/", uR"(C:\cwd)", uR"(C:\cwd\dir\)"},

    // "." and "..", never above the root.
    {u".", uR"(C:\cwd\sub)", uR"(C:\cwd\sub)"},
    {u"..", uR"(C:\cwd\sub)", uR"(C:\cwd)"},
    {u"..\\", uR"(C:\cwd\sub)", uR"(C:\cwd\)"},
    {u".\\x\\.\\y", uR"(C:\cwd)", uR"(C:\cwd\x\y)"},
    {u"..\\..\\..\\x", uR"(C:\cwd)", uR"(C:\x)"},
    {u"..", uR"(C:\)", uR"(C:\)"},
    {uR"(C:\a\b\..\c)", uR"(D:\)", uR"(C:\a\c)"},
    {uR"(C:\a\b\..)", uR"(D:\)", uR"(C:\a)"},
    {uR"(C:\a\.)", uR"(D:\)", uR"(C:\a)"},
    {uR"(C:\..\..)", uR"(D:\)", uR"(C:\)"},
    {u"C:/a/../b", uR"(D:\)", uR"(C:\b)"},

    // Trailing periods and spaces: all of them off the last component, a
    // single period off the others; three periods are a name.
    {uR"(C:\a\name.)", uR"(D:\)", uR"(C:\a\name)"},
    {uR"(C:\a\name. . )", uR"(D:\)", uR"(C:\a\name)"},
    {uR"(C:\a\name  )", uR"(D:\)", uR"(C:\a\name)"},
    {uR"(C:\a.\b)", uR"(D:\)", uR"(C:\a\b)"},
    {uR"(C:\a..\b)", uR"(D:\)", uR"(C:\a..\b)"},
    {uR"(C:\...\b)", uR"(D:\)", uR"(C:\...\b)"},
    {uR"(C:\a \b)", uR"(D:\)", uR"(C:\a \b)"},
    {uR"(C:\a\ )", uR"(D:\)", uR"(C:\a\)"},
    {uR"(C:\a\...)", uR"(D:\)", uR"(C:\a\)"},
    {uR"(C:\a\name. \)", uR"(D:\)", uR"(C:\a\name. \)"},
    {uR"(C:\a\name.*)", uR"(D:\)", uR"(C:\a\name.*)"},
    {u" lead", uR"(C:\cwd)", uR"(C:\cwd\ lead)"},

    // Drive-relative names: the current directory when it is on that drive.
    {u"C:foo", uR"(C:\cwd)", uR"(C:\cwd\foo)"},
    {u"c:foo", uR"(C:\cwd)", uR"(C:\cwd\foo)"},
    {u"C:", uR"(C:\cwd)", uR"(C:\cwd)"},
    {u"C:..\\x", uR"(C:\cwd\sub)", uR"(C:\cwd\x)"},
    {u"C:foo", uR"(D:\cwd)", uR"(C:\foo)"},
    {u"c:foo", uR"(D:\cwd)", uR"(C:\foo)"},
    {u"C:", uR"(D:\cwd)", uR"(C:\)"},
    {u"C:\\", uR"(D:\cwd)", uR"(C:\)"},
    {u"c:\\x", uR"(D:\cwd)", uR"(c:\x)"},

    // Rooted names: the root of the current drive, or of its share.
    {u"\\foo", uR"(C:\cwd\sub)", uR"(C:\foo)"},
    {u"/foo/../bar", uR"(C:\cwd)", uR"(C:\bar)"},
    {u"\\", uR"(C:\cwd)", uR"(C:\)"},
    {u"\\foo", uR"(\\server\share\dir)", uR"(\\server\share\foo)"},
    {u"foo", uR"(\\server\share\dir)", uR"(\\server\share\dir\foo)"},
    {u"..\\..\\x", uR"(\\server\share\dir)", uR"(\\server\share\x)"},

    // UNC names: ".." stops at the share.
    {uR"(\\server\share\a\..\b)", uR"(C:\)", uR"(\\server\share\b)"},
    {uR"(\\server\share\..\..\x)", uR"(C:\)", uR"(\\server\share\x)"},
    {uR"(\\server\share)", uR"(C:\)", uR"(\\server\share)"},
    {uR"(\\server\share\)", uR"(C:\)", uR"(\\server\share\)"},
    {uR"(\\server\share\..)", uR"(C:\)", uR"(\\server\share\)"},
    {u"//server/share/x/", uR"(C:\)", uR"(\\server\share\x\)"},
    {uR"(\\server)", uR"(C:\)", uR"(\\server)"},

    // \\?\ names are passed on as given; \\.\ names are device names.
    {uR"(\\?\C:\a\..\b. )", uR"(D:\)", uR"(\\?\C:\a\..\b. )"},
    {u"\\\\?\\unix/home/x/../y", uR"(D:\)", u"\\\\?\\unix/home/x/../y"},
    {uR"(\\.\pipe\name)", uR"(C:\)", uR"(\\.\pipe\name)"},
    {uR"(\\.\C:\a\..\b)", uR"(C:\)", uR"(\\.\C:\b)"},
    {uR"(\\.\x\..\..)", uR"(C:\)", uR"(\\.\)"},
    {u"//?/C:/a/./b", uR"(C:\)", uR"(\\?\C:\a\b)"},
    {u"//./COM1", uR"(C:\)", uR"(\\.\COM1)"},

    // No full path: an empty name, or a relative one without a current
    // directory.
    {u"", uR"(C:\cwd)", u""},
    {u"foo", u"", u""},
    {u"\\foo", u"", u""},
    {u"C:foo", u"", uR"(C:\foo)"},
};

TEST(GetFullPathNameW, FollowsTheWin32Rules) {
    for (const full_path_case &c : cases)
        EXPECT_EQ(vopa::full_path_name(c.name, c.current_dir), std::u16string(c.full))
            << "name " << testing::PrintToString(std::u16string(c.name)) << " in "
            << testing::PrintToString(std::u16string(c.current_dir));
}

// Random names from the characters that matter: a full path is a fixed
// point, and holds no "." or ".." component and no run of separators.
TEST(GetFullPathNameW, FullPathsAreNormal) {
    const char16_t alphabet[] = u"ab. \\/:?C";
    std::mt19937 random(1234);
    for (int round = 0; round < 20000; round++) {
        std::u16string name;
        int length = random() % 12;
        for (int i = 0; i < length; i++)
            name += alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
        for (const char16_t *dir : {uR"(C:\cwd\sub)", uR"(\\srv\share\d)"}) {
            std::u16string full = vopa::full_path_name(name, dir);
            if (full.empty()) {
                EXPECT_TRUE(name.empty());
                continue;
            }
            if (full.substr(0, 4) == uR"(\\?\)")
                continue;
            SCOPED_TRACE(testing::PrintToString(name));
            EXPECT_EQ(vopa::full_path_name(full, u""), full);
            EXPECT_EQ(full.find(u'/'), std::u16string::npos);
            // Below a device or a share, as below a drive.
            if (full.substr(0, 4) == uR"(\\.\)") {
                full = uR"(C:\)" + full.substr(4);
            } else if (full[0] == u'\\') {
                size_t share = full.find(u'\\', 2);
                size_t below = share == full.npos ? share : full.find(u'\\', share + 1);
                full = uR"(C:\)" + (below == full.npos ? u"" : full.substr(below + 1));
            }
            EXPECT_EQ(full.find(uR"(\.\)"), std::u16string::npos);
            EXPECT_EQ(full.find(uR"(\..\)"), std::u16string::npos);
            EXPECT_EQ(full.find(uR"(\\)", 2), std::u16string::npos);
        }
    }
}

// The call: the process's current directory, the size reporting and the
// file part.
class GetFullPathNameWCall : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dorix-fullpath-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        saved = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        cwd = vopa::current_dos_directory();
        ASSERT_EQ(cwd, *vopa::dos_path_from_unix(getcwd(buffer_for_cwd, sizeof buffer_for_cwd)));
    }
    void TearDown() override {
        EXPECT_EQ(chdir(saved), 0);
        free(saved);
        rmdir(dir.c_str());
    }
    std::string dir;
    char *saved = nullptr;
    char buffer_for_cwd[4096];
    std::u16string cwd;
};

TEST_F(GetFullPathNameWCall, ResolvesAgainstTheCurrentDirectory) {
    WCHAR buffer[MAX_PATH];
    LPWSTR part = nullptr;
    DWORD n = GetFullPathNameW(u"sub\\file.txt", MAX_PATH, buffer, &part);
    std::u16string expected = cwd + uR"(\sub\file.txt)";
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"file.txt");

    n = GetFullPathNameW(u".", MAX_PATH, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), cwd);
    n = GetFullPathNameW(u"\\x", MAX_PATH, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), cwd.substr(0, 3) + u"x");
}

struct size_case {
    const char16_t *name;
    const char16_t *full;
    const char16_t *file_part; // null: none
};

const size_case size_cases[] = {
    {uR"(C:\dir\file.txt)", uR"(C:\dir\file.txt)", u"file.txt"},
    {uR"(C:\dir\)", uR"(C:\dir\)", nullptr},
    {uR"(C:\)", uR"(C:\)", nullptr},
    {uR"(\\srv\share\a)", uR"(\\srv\share\a)", u"a"},
    {uR"(\\?\C:\x\..)", uR"(\\?\C:\x\..)", u".."},
};

// The current directory is read only for names relative to it or to its
// drive: for every name the answer is the one against it.
TEST_F(GetFullPathNameWCall, NeedsTheCurrentDirectoryOnlyForRelativeNames) {
    const char16_t alphabet[] = u"a.\\/:?Zz";
    std::mt19937 random(4321);
    for (int round = 0; round < 20000; round++) {
        std::u16string name;
        int length = random() % 8;
        for (int i = 0; i < length; i++)
            name += alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
        EXPECT_EQ(vopa::full_path_name(name), vopa::full_path_name(name, cwd))
            << testing::PrintToString(name);
    }
}

TEST_F(GetFullPathNameWCall, ReportsTheSizeItNeeds) {
    for (const size_case &c : size_cases) {
        std::u16string full = c.full;
        SCOPED_TRACE(testing::PrintToString(full));
        const DWORD length = DWORD(full.size());
        WCHAR buffer[64];
        // Too small by one: the size needed, terminator included, and the
        // buffer untouched.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        LPWSTR part = buffer;
        EXPECT_EQ(GetFullPathNameW(c.name, length, buffer, &part), length + 1);
        EXPECT_EQ(buffer[0], u'#');
        EXPECT_EQ(GetFullPathNameW(c.name, 0, nullptr, nullptr), length + 1);
        // Just enough: the length without the terminator.
        EXPECT_EQ(GetFullPathNameW(c.name, length + 1, buffer, &part), length);
        EXPECT_EQ(std::u16string(buffer), full);
        if (c.file_part) {
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(std::u16string(part), c.file_part);
        } else {
            EXPECT_EQ(part, nullptr);
        }
    }
}

TEST_F(GetFullPathNameWCall, FailsWithoutAName) {
    WCHAR buffer[MAX_PATH];
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    EXPECT_EQ(GetFullPathNameW(nullptr, MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace
