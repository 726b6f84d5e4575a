// CommandLineToArgvW: the runtime's splitting rules, one LocalFree-able
// block, the program's own path for an empty line.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntdll/ntdll.h"

namespace {

using args = std::vector<std::u16string>;

struct argv_case {
    const char16_t *line;
    args expected;
};

const argv_case cases[] = {
    {uR"(prog "abc" d e)", {u"prog", u"abc", u"d", u"e"}},
    {uR"(prog a\\b d"e f"g h)", {u"prog", uR"(a\\b)", u"de fg", u"h"}},
    {uR"(prog a\\\"b c d)", {u"prog", uR"(a\"b)", u"c", u"d"}},
    {uR"(prog a\\\\"b c" d e)", {u"prog", uR"(a\\b c)", u"d", u"e"}},
    {uR"(prog a"b"" c d)", {u"prog", uR"(ab" c d)"}},
    {uR"(prog "a""b c")", {u"prog", uR"(a"b c)"}},
    // The program name keeps its backslashes, even before a quote.
    {uR"("C:\Program Files\" /x)", {uR"(C:\Program Files\)", u"/x"}},
    {uR"(C:\a\\"b c" d)", {uR"(C:\a\\b c)", u"d"}},
    {u"prog\t\ta\tb\t", {u"prog", u"a", u"b"}},
    {u"prog a   ", {u"prog", u"a"}},
    {uR"(prog "" "")", {u"prog", u"", u""}},
    {u" x", {u"", u"x"}},
    {u"\u00e9\xD83D\xDE00 \xDC80", {u"\u00e9\xD83D\xDE00", u"\xDC80"}},
};

args to_vector(LPWSTR *argv, int n) {
    args out;
    for (int i = 0; i < n; i++)
        out.push_back(argv[i]);
    return out;
}

TEST(CommandLineToArgvW, splits_by_runtime_rules) {
    for (const argv_case &c : cases) {
        SCOPED_TRACE(vopa::unix_from_utf16(c.line));
        int n = -1;
        LPWSTR *argv = CommandLineToArgvW(c.line, &n);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(to_vector(argv, n), c.expected);
        EXPECT_EQ(argv[n], nullptr);
        // Pointer array and strings are one block: every string lies
        // behind the array, inside the allocation.
        for (int i = 0; i < n; i++)
            EXPECT_GT((void *)argv[i], (void *)&argv[n]);
        EXPECT_EQ(LocalFree(argv), nullptr);
    }
}

// An empty line, and a null one, give the program's own path as its only
// argument, in Windows form.
TEST(CommandLineToArgvW, empty_line_is_own_path) {
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    std::optional<std::u16string> expected =
        vopa::dos_path_from_unix(std::string_view(self, (size_t)len));
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->substr(1, 2), u":\\");

    for (LPCWSTR line : {(LPCWSTR)u"", (LPCWSTR) nullptr}) {
        int n = -1;
        LPWSTR *argv = CommandLineToArgvW(line, &n);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(to_vector(argv, n), args{*expected});
        LocalFree(argv);
    }
}

TEST(CommandLineToArgvW, null_count_is_invalid) {
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"prog a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace
