// GetFinalPathNameByHandleW: "\\?\" and the Windows path of the open file,
// through the drive with the longest root, and the Win32 size reporting.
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

// Empty until the environment's SetUp runs, so only code that runs inside a test may build paths
// from it. The case tables are locals of their tests for that reason: their entries are computed
// after the tree exists.
std::string root; // this run's tree, links resolved; D: is root/d, N: root/d/nested

// The drives are read once per process: they are set before the first call.
class final_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-final-XXXXXX");
        // With an empty root the paths below would become /d and /other at the top of the real
        // file system, so set-up stops here.
        ASSERT_FALSE(root.empty());
        for (const char *dir : {"/d", "/d/Dir", "/d/nested", "/other"})
            make_dir(root + dir);
        for (const char *file : {"/d/file.txt", "/d/raw\xff", "/d/nested/x", "/other/y"})
            make_file(root + file);
        ASSERT_EQ(symlink("file.txt", (root + "/d/link").c_str()), 0);
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
        // N: lies inside D:, so root/d/nested/x could be named D:\nested\x or N:\x; the tests
        // expect the longer root to win. /other is under neither drive.
        setenv("VOPA_DRIVE_N", (root + "/d/nested").c_str(), 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
// Registered during static initialization, ahead of the test run; googletest owns the object and
// deletes it.
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new final_tree);

// Opens a Unix path as the program's Unix path translation does.
HANDLE open_unix(const std::string &path) {
    std::u16string name = u"\\\\?\\unix" + vopa::utf16_from_unix(path);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open directories, which some cases need.
    // OPEN_EXISTING means a wrong path fails instead of creating a file. The caller closes the
    // handle.
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::u16string final_path(HANDLE handle, DWORD flags) {
    WCHAR buffer[1024];
    DWORD n = GetFinalPathNameByHandleW(handle, buffer, 1024, flags);
    // Zero is a failure, and 1024 or more is a required size, not a length; both become an empty
    // string. The last error stays readable for the caller.
    return n && n < 1024 ? std::u16string(buffer, n) : std::u16string();
}

std::u16string z_root() {
    return test_support::z_path(root);
}

TEST(GetFinalPathNameByHandleW, AnswersTheWindowsPathOfTheFile) {
    struct final_case {
        std::string unix_path;
        DWORD flags;
        std::u16string answer;
    };
    // A drive's root keeps its trailing backslash, while D:\Dir has none. The byte 0xff, which is
    // not valid UTF-8, is expected as the lone surrogate 0xdcff; that row uses an ordinary literal
    // because a raw one would not process the escape.
    const final_case cases[] = {
        {root + "/d/file.txt", VOLUME_NAME_DOS, uR"(\\?\D:\file.txt)"},
        {root + "/d/file.txt", FILE_NAME_OPENED, uR"(\\?\D:\file.txt)"},
        {root + "/d/file.txt", VOLUME_NAME_NONE, uR"(\file.txt)"},
        {root + "/d", VOLUME_NAME_DOS, uR"(\\?\D:\)"},
        {root + "/d", VOLUME_NAME_NONE, uR"(\)"},
        {root + "/d/Dir", VOLUME_NAME_DOS, uR"(\\?\D:\Dir)"},
        {root + "/d/nested/x", VOLUME_NAME_DOS, uR"(\\?\N:\x)"},
        {root + "/d/nested", VOLUME_NAME_DOS, uR"(\\?\N:\)"},
        {root + "/other/y", VOLUME_NAME_DOS, uR"(\\?\)" + z_root() + uR"(\other\y)"},
        {root + "/d/raw\xff", VOLUME_NAME_DOS, u"\\\\?\\D:\\raw\xdcff"},
        {root + "/d//Dir/../file.txt", VOLUME_NAME_DOS, uR"(\\?\D:\file.txt)"},
        {root + "/d/link", VOLUME_NAME_DOS, uR"(\\?\D:\file.txt)"}, // the file, not the link
    };
    for (const final_case &c : cases) {
        SCOPED_TRACE(c.unix_path);
        HANDLE handle = open_unix(c.unix_path);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(final_path(handle, c.flags), c.answer);
        CloseHandle(handle);
    }
}

TEST(GetFinalPathNameByHandleW, FollowsTheFileWhenItMoves) {
    const std::string before = root + "/d/before.txt", after = root + "/d/nested/after.txt";
    // Under a descriptor of one digit and of several.
    std::vector<int> held;
    for (size_t hold : {0, 150}) {
        SCOPED_TRACE(hold);
        // open takes the lowest free number, so with 150 descriptors held the next file gets a
        // number of three digits.
        while (held.size() < hold)
            held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        make_file(before);
        HANDLE handle = open_unix(before);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The handle stays on the same file while both its name and its drive change, so a path
        // remembered from the open would give the wrong answer.
        ASSERT_EQ(rename(before.c_str(), after.c_str()), 0);
        EXPECT_EQ(final_path(handle, 0), uR"(\\?\N:\after.txt)");
        // The file lives on through the handle but has no name left. This also clears the target
        // name for the next round.
        ASSERT_EQ(unlink(after.c_str()), 0);
        SetLastError(0);
        EXPECT_EQ(final_path(handle, 0), u"");
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        CloseHandle(handle);
    }
    for (int fd : held)
        close(fd);
}

TEST(GetFinalPathNameByHandleW, ReportsTheSizeItNeeds) {
    HANDLE handle = open_unix(root + "/d/file.txt");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::u16string answer = uR"(\\?\D:\file.txt)";
    const DWORD length = DWORD(answer.size());
    WCHAR buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Too small: the size needed, terminator included, nothing written.
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, buffer, length, 0), length + 1);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, nullptr, 0, 0), length + 1);
    // Just enough: the length without the terminator.
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, buffer, length + 1, 0), length);
    // Built without a length, so it also checks the terminator: the rest of the buffer still holds
    // '#'.
    EXPECT_EQ(std::u16string(buffer), answer);
    CloseHandle(handle);
}

TEST(GetFinalPathNameByHandleW, FailsWhereThereIsNoAnswer) {
    HANDLE handle = open_unix(root + "/d/file.txt");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    struct failure_case {
        HANDLE handle;
        DWORD flags;
        DWORD error;
    };
    // Each row has one fault only: bad flags come with a good handle, and bad handles with flags
    // 0.
    const failure_case cases[] = {
        {handle, VOLUME_NAME_NT, ERROR_INVALID_PARAMETER},   // no volume devices here
        {handle, VOLUME_NAME_GUID, ERROR_INVALID_PARAMETER}, // nor volume GUIDs
        {handle, 0x100, ERROR_INVALID_PARAMETER},
        {INVALID_HANDLE_VALUE, 0, ERROR_INVALID_HANDLE},
        {nullptr, 0, ERROR_INVALID_HANDLE},
    };
    for (const failure_case &c : cases) {
        WCHAR buffer[MAX_PATH];
        SetLastError(0);
        EXPECT_EQ(GetFinalPathNameByHandleW(c.handle, buffer, MAX_PATH, c.flags), 0u);
        EXPECT_EQ(GetLastError(), c.error) << c.flags;
    }
    CloseHandle(handle);
}

} // namespace
