// FindFirstFileW, FindNextFileW and FindClose on a real directory: the DOS
// wildcard rules, "." and "..", the find data, and the errors.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

using test_support::make_dir;
using test_support::make_file;

std::string root; // this run's tree, links resolved; D: is root/d, E: root/e

// The drives are read once per process: they are set before the first call.
class find_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-find-XXXXXX");
        ASSERT_FALSE(root.empty());
        for (const char *dir : {"/d", "/d/w", "/d/w/sub", "/d/odd", "/e", "/e/one"})
            make_dir(root + dir);
        for (const char *file :
             {"/d/w/notepad.exe", "/d/w/notepad.txt.exe", "/d/w/README", "/d/w/readme.txt",
              "/d/w/.profile", "/d/w/a.b.c", "/d/w/abc", "/d/w/raw\xff", "/d/w/back\\slash",
              "/d/w/\xc3\xa4rger.txt", "/d/w/\xc4\xb1x"})
            make_file(root + file);
        make_file(root + "/d/w/x", "hello");
        // Names with characters that no Windows name holds, and one with a
        // private-use character that stands for one of them.
        for (const char *file :
             {"/d/odd/*a", "/d/odd/ba", "/d/odd/q\"x", "/d/odd/c:o", "/d/odd/a?b", "/d/odd/t\tab",
              "/d/odd/<|>", "/d/odd/lit\xef\x80\xa2x"})
            make_file(root + file);
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
        setenv("VOPA_DRIVE_E", (root + "/e").c_str(), 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new find_tree);

using names = std::vector<std::u16string>;

// Every name a search returns, sorted; the last error when it finds none.
names find_all(const std::u16string &pattern, DWORD *error = nullptr) {
    names found;
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return found;
    }
    do
        found.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    std::sort(found.begin(), found.end());
    return found;
}

const std::u16string raw = u"raw\xdcff";

TEST(FindFirstFileW, MatchesByTheDosWildcardRules) {
    struct wildcard_case {
        std::u16string pattern;
        names found;
    };
    const names everything = {u".",
                              u"..",
                              u".profile",
                              u"README",
                              u"a.b.c",
                              u"abc",
                              u"back\uF05cslash",
                              u"notepad.exe",
                              u"notepad.txt.exe",
                              raw,
                              u"readme.txt",
                              u"sub",
                              u"x",
                              u"\u00e4rger.txt",
                              u"\u0131x"};
    const wildcard_case cases[] = {
        {uR"(D:\w\*)", everything},
        {uR"(D:\w\*.*)", everything},
        {uR"(D:\W\notepad.*)", {u"notepad.exe", u"notepad.txt.exe"}},
        {uR"(D:\w\NOTEPAD.*)", {u"notepad.exe", u"notepad.txt.exe"}},
        // A trailing ".*" also finds the name without an extension.
        {uR"(D:\w\readme.*)", {u"README", u"readme.txt"}},
        {uR"(D:\w\*.TXT)", {u"readme.txt", u"\u00e4rger.txt"}},
        {uR"(D:\w\*.c)", {u"a.b.c"}},
        {uR"(D:\w\a*)", {u"a.b.c", u"abc"}},
        {uR"(D:\w\?bc)", {u"abc"}},
        {uR"(D:\w\notepad.???)", {u"notepad.exe"}},
        {uR"(D:\w\raw?)", {raw}},
        {uR"(D:\w\a.b.*)", {u"a.b.c"}},
        {uR"(D:\w\abc.*)", {u"abc"}},
        // Outside ASCII too, letters match without regard to case: 'ı'
        // upcases to 'I'.
        {u"D:\\w\\\u00c4RGER.*", {u"\u00e4rger.txt"}},
        {uR"(D:\w\I*)", {u"\u0131x"}},
        {uR"(D:\w\?X)", {u"\u0131x"}},
        {u"D:\\w\\\u017fU*", {u"sub"}},
        // No wildcard: the one name, spelled as the file is.
        {uR"(D:\w\NOTEPAD.EXE)", {u"notepad.exe"}},
        {uR"(D:\W\SUB)", {u"sub"}},
        {u"D:\\w\\RAW\xdcff", {raw}},
        // The layer's Unix names search the same directory.
        {u"\\\\?\\unix" + vopa::utf16_from_unix(root) + u"/d/w/notepad.*",
         {u"notepad.exe", u"notepad.txt.exe"}},
        // A drive root has no "." and "..".
        {uR"(E:\*)", {u"one"}},
    };
    for (const wildcard_case &c : cases)
        EXPECT_EQ(find_all(c.pattern), c.found) << testing::PrintToString(c.pattern);
}

TEST(FindFirstFileW, TellsNoMatchFromNoDirectory) {
    struct error_case {
        const char16_t *pattern;
        DWORD error;
    };
    const error_case cases[] = {
        {uR"(D:\w\zzz*)", ERROR_FILE_NOT_FOUND},
        {uR"(D:\w\notepad)", ERROR_FILE_NOT_FOUND},
        {uR"(D:\w\)", ERROR_FILE_NOT_FOUND},
        {uR"(D:\missing\*)", ERROR_PATH_NOT_FOUND},
        {uR"(D:\missing\x)", ERROR_PATH_NOT_FOUND},
        {uR"(D:\w\x\*)", ERROR_PATH_NOT_FOUND}, // x is a file
        {uR"(C:\*)", ERROR_PATH_NOT_FOUND},     // no such drive
    };
    for (const error_case &c : cases) {
        DWORD error = 0;
        EXPECT_EQ(find_all(c.pattern, &error), names{});
        EXPECT_EQ(error, c.error) << testing::PrintToString(std::u16string(c.pattern));
    }
}

TEST(FindFirstFileW, FillsTheFindData) {
    struct stat st;
    ASSERT_EQ(stat((root + "/d/w/x").c_str(), &st), 0);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(uR"(D:\w\X)", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"x");
    EXPECT_EQ(data.cAlternateFileName[0], 0);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    // 100-nanosecond ticks since 1601.
    unsigned long long written = (unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32 |
                                 data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written, (st.st_mtim.tv_sec + 11644473600ULL) * 10000000 + st.st_mtim.tv_nsec / 100);
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));

    struct attributes_case {
        const char16_t *name;
        DWORD attributes;
    };
    const attributes_case cases[] = {
        {uR"(D:\w\su?)", FILE_ATTRIBUTE_DIRECTORY},
        {uR"(D:\w\.prof*)", FILE_ATTRIBUTE_HIDDEN},
        {uR"(D:\w\readme.t*)", FILE_ATTRIBUTE_NORMAL},
    };
    for (const attributes_case &c : cases) {
        find = FindFirstFileW(c.name, &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        EXPECT_EQ(data.dwFileAttributes, c.attributes)
            << testing::PrintToString(std::u16string(c.name));
        FindClose(find);
    }
}

// Each character that no Windows name holds is U+F000 plus its code in the
// names found; in a pattern '*' and '?' stay wildcards, and U+F02A matches a
// literal '*'.
TEST(FindFirstFileW, ShowsUnixOnlyCharactersAsPrivateUseOnes) {
    struct mapped_case {
        std::u16string pattern;
        names found;
    };
    const std::u16string odd = uR"(D:\odd\)";
    const std::u16string star_a = u"\uF02a"
                                  u"a",
                         quote = u"q\uF022x", colon = u"c\uF03ao", question = u"a\uF03fb",
                         tab = u"t\uF009ab", angles = u"\uF03c\uF07c\uF03e",
                         literal = u"lit\uF022x";
    const mapped_case cases[] = {
        {odd + u"*", {u".", u"..", u"ba", tab, quote, literal, question, colon, star_a, angles}},
        {odd + u"?a", {u"ba", star_a}},
        {odd + u"\uF02a*", {star_a}},
        {odd + u"\uF02a"
               u"a",
         {star_a}},
        {odd + u"a\uF03f?", {question}},
        {odd + u"a?b", {question}},
        {odd + u"*\uF022*", {quote, literal}},
        {odd + u"Q\uF022X", {quote}},
        {odd + u"C\uF03aO.*", {colon}},
        {odd + u"\uF03c*", {angles}},
        {odd + u"T\uF009*", {tab}},
        // The private-use character of the file's own name meets its
        // Windows spelling without regard to case.
        {odd + u"LIT\uF022X", {literal}},
        // In the layer's Unix names the characters are spelled as they
        // are; '*' and '?' are wildcards there too.
        {u"\\\\?\\unix" + vopa::utf16_from_unix(root) + u"/d/odd/q\"*", {quote}},
        {u"\\\\?\\unix" + vopa::utf16_from_unix(root) + u"/d/odd/<|>", {angles}},
    };
    for (const mapped_case &c : cases) {
        names sorted = c.found;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(find_all(c.pattern), sorted) << testing::PrintToString(c.pattern);
    }
    // What is found leads back to the file.
    for (const std::u16string &name : {star_a, quote, colon, question, tab, angles, literal}) {
        std::u16string path = odd + name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()), DWORD(FILE_ATTRIBUTE_NORMAL))
            << testing::PrintToString(name);
    }
    EXPECT_EQ(vopa::unix_path_from_dos(odd + star_a), root + "/d/odd/*a");
    EXPECT_EQ(vopa::unix_path_from_dos(odd + literal), root + "/d/odd/lit\xef\x80\xa2x");
    EXPECT_EQ(vopa::unix_path_from_dos(odd + tab), root + "/d/odd/t\tab");
}

// A name as found opens as any name does, whatever its bytes.
TEST(FindFirstFileW, FoundNamesLeadBackToTheirFiles) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(uR"(D:\w\raw*)", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    std::u16string name = uR"(D:\w\)" + std::u16string(data.cFileName);
    EXPECT_EQ(GetFileAttributesW(name.c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(vopa::unix_path_from_dos(name), root + "/d/w/raw\xff");
}

// A directory that changed is read again at once, even within the clock
// tick of the read before.
TEST(FindFirstFileW, SeesANewFileAtOnce) {
    const std::string dir = root + "/d/fresh";
    make_dir(dir);
    DWORD error = 0;
    EXPECT_EQ(find_all(uR"(D:\fresh\*.new)", &error), names{});
    EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
    for (int i = 0; i < 20; i++) {
        std::string name = "file" + std::to_string(i) + ".new";
        make_file(dir + "/" + name);
        EXPECT_EQ(find_all(u"D:\\fresh\\" + vopa::utf16_from_unix(name)),
                  names{vopa::utf16_from_unix(name)});
        EXPECT_EQ(find_all(uR"(D:\fresh\*.new)").size(), size_t(i + 1));
    }
}

TEST(FindFirstFileW, RefusesWhatIsNoSearch) {
    WIN32_FIND_DATAW data;
    SetLastError(0);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE find = FindFirstFileW(uR"(D:\w\*)", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace
