// GetFileAttributesW on a real tree under an extra drive: the attributes
// Windows shows for Unix files, case-blind names, and the two errors of a
// missing name.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ntdll/listing_probes.h"
#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

using test_support::make_dir;
using test_support::make_file;

std::string root; // this run's tree, links resolved; D: is root/d

// The drives are read once per process: they are set before the first call.
class file_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-attributes-XXXXXX");
        ASSERT_FALSE(root.empty());
        for (const char *dir : {"/d", "/d/Dir", "/d/.hiddendir", "/d/both", "/d/both/a", "/.h"})
            make_dir(root + dir);
        for (const char *file : {"/d/file.txt", "/d/.hidden", "/d/both/A", "/d/raw\xff"})
            make_file(root + file);
        make_file(root + "/d/readonly.txt", "", 0444);
        ASSERT_EQ(symlink("Dir", (root + "/d/link-to-dir").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (root + "/d/dangling").c_str()), 0);
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
        setenv("VOPA_DRIVE_H", (root + "/.h").c_str(), 1);
        ASSERT_EQ(chdir((root + "/d").c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir("/"), 0);
        test_support::remove_tree(root);
    }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new file_tree);

constexpr DWORD failed = INVALID_FILE_ATTRIBUTES;

struct attributes_case {
    std::u16string name;
    DWORD attributes;
    DWORD error; // when the call fails
};

TEST(GetFileAttributesW, ShowsUnixFilesAsWindowsDoes) {
    const attributes_case cases[] = {
        {uR"(D:\file.txt)", FILE_ATTRIBUTE_NORMAL, 0},
        {uR"(d:\FILE.TXT)", FILE_ATTRIBUTE_NORMAL, 0},
        {uR"(D:/Dir)", FILE_ATTRIBUTE_DIRECTORY, 0},
        {uR"(D:\dir\)", FILE_ATTRIBUTE_DIRECTORY, 0},
        {uR"(D:\)", FILE_ATTRIBUTE_DIRECTORY, 0},
        {uR"(H:\)", FILE_ATTRIBUTE_DIRECTORY, 0}, // a drive root is never hidden
        {uR"(D:\.hidden)", FILE_ATTRIBUTE_HIDDEN, 0},
        {uR"(D:\.HiddenDir)", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0},
        {uR"(D:\readonly.txt)", FILE_ATTRIBUTE_READONLY, 0},
        {uR"(D:\both\a)", FILE_ATTRIBUTE_DIRECTORY, 0}, // exact match first
        {uR"(D:\both\A)", FILE_ATTRIBUTE_NORMAL, 0},
        {u"D:\\RAW\xdcff", FILE_ATTRIBUTE_NORMAL, 0},
        {uR"(D:\link-to-dir)", FILE_ATTRIBUTE_DIRECTORY, 0}, // links are followed
        {uR"(D:\dangling)", FILE_ATTRIBUTE_REPARSE_POINT, 0},
        {u"\\\\?\\unix" + vopa::utf16_from_unix(root) + u"/d/.hidden", FILE_ATTRIBUTE_HIDDEN, 0},
        {uR"(Dir\..\file.txt)", FILE_ATTRIBUTE_NORMAL, 0}, // relative to D:\ itself
        {uR"(\file.txt)", FILE_ATTRIBUTE_NORMAL, 0},
        {uR"(D:\missing.txt)", failed, ERROR_FILE_NOT_FOUND},
        {uR"(D:\dir\missing)", failed, ERROR_FILE_NOT_FOUND},
        {uR"(D:\missing\file.txt)", failed, ERROR_PATH_NOT_FOUND},
        {uR"(D:\file.txt\x)", failed, ERROR_PATH_NOT_FOUND},
        {uR"(D:\file.txt\)", failed, ERROR_PATH_NOT_FOUND},
        {uR"(C:\file.txt)", failed, ERROR_PATH_NOT_FOUND}, // no such drive
        {uR"(\\server\share\file.txt)", failed, ERROR_PATH_NOT_FOUND},
        {u"", failed, ERROR_INVALID_NAME},
    };
    for (const attributes_case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.name.c_str()), c.attributes)
            << testing::PrintToString(c.name);
        if (c.attributes == failed) {
            EXPECT_EQ(GetLastError(), c.error) << testing::PrintToString(c.name);
        }
    }
}

// What the program search does in a directory of thousands of entries: a
// probe for "tool.*" and then each extension of PATHEXT. One read of the
// directory serves them all.
TEST(GetFileAttributesW, ProbingAndExtensionsReadADirectoryOnce) {
    const std::string big = root + "/d/big";
    make_dir(big);
    for (int i = 0; i < 3000; i++)
        make_file(big + "/entry" + std::to_string(i) + ".dat");
    make_file(big + "/tool.exe");
    // Long unchanged, as the directories of PATH are.
    struct timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old_times, 0), 0);

    const unsigned long before = vopa::probes::directory_reads();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(uR"(D:\big\tool.*)", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(GetFileAttributesW(uR"(D:\big\tool.COM)"), failed);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(uR"(D:\big\tool.EXE)"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(uR"(D:\big\tool.BAT)"), failed);
    EXPECT_EQ(GetFileAttributesW(uR"(D:\big\tool.CMD)"), failed);
    EXPECT_LE(vopa::probes::directory_reads() - before, 1u);
}

// An exact name is found by its name alone, without reading the directory.
TEST(GetFileAttributesW, AnExactNameReadsNoDirectory) {
    const unsigned long before = vopa::probes::directory_reads();
    EXPECT_EQ(GetFileAttributesW(uR"(D:\Dir)"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(uR"(D:\file.txt)"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(vopa::probes::directory_reads(), before);
}

} // namespace
