// CreateFileW on real files: the creation dispositions and what they tell
// through the last error, access, directories and backup semantics, the
// layer's \\?\unix names, case-blind names, and the errors.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

using test_support::file_contents;
using test_support::make_dir;
using test_support::make_file;

std::string root; // this run's tree, links resolved; D: is root/d

// The drives are read once per process: they are set before the first call.
class create_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-create-XXXXXX");
        ASSERT_FALSE(root.empty());
        for (const char *dir : {"/d", "/d/Dir"})
            make_dir(root + dir);
        make_file(root + "/d/file.txt", "text");
        make_file(root + "/d/raw\xff", "raw");
        make_file(root + "/d/secret", "", 0);
        make_file(root + "/d/q\"x?", "quoted");
        make_file(root + "/d/back\\slash", "back");
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new create_tree);

int access_mode(HANDLE handle) {
    auto *file = vopa::handle_object_as<vopa::file_object>(handle);
    return file ? fcntl(file->fd, F_GETFL) & O_ACCMODE : -1;
}

TEST(CreateFileW, CreatesAndOpensByTheDisposition) {
    struct disposition_case {
        DWORD disposition;
        DWORD access;
        bool existed;
        DWORD error;                        // the last error, on success too
        std::optional<std::string> content; // afterwards; nullopt: no file
        int mode;                           // O_ACCMODE of the descriptor; -1 when it fails
    };
    const std::optional<std::string> none;
    const disposition_case cases[] = {
        {CREATE_NEW, GENERIC_WRITE, false, ERROR_SUCCESS, "", O_WRONLY},
        {CREATE_NEW, GENERIC_WRITE, true, ERROR_FILE_EXISTS, "old", -1},
        {CREATE_ALWAYS, GENERIC_READ | GENERIC_WRITE, false, ERROR_SUCCESS, "", O_RDWR},
        {CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_ALREADY_EXISTS, "", O_WRONLY},
        {OPEN_EXISTING, GENERIC_READ, false, ERROR_FILE_NOT_FOUND, none, -1},
        {OPEN_EXISTING, GENERIC_READ, true, ERROR_SUCCESS, "old", O_RDONLY},
        {OPEN_ALWAYS, GENERIC_READ, false, ERROR_SUCCESS, "", O_RDONLY},
        {OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, true, ERROR_ALREADY_EXISTS, "old", O_RDWR},
        {TRUNCATE_EXISTING, GENERIC_WRITE, true, ERROR_SUCCESS, "", O_WRONLY},
        {TRUNCATE_EXISTING, GENERIC_WRITE, false, ERROR_FILE_NOT_FOUND, none, -1},
        // Truncating needs write access; an unknown disposition is refused.
        {TRUNCATE_EXISTING, GENERIC_READ, true, ERROR_INVALID_PARAMETER, "old", -1},
        {0, GENERIC_READ, true, ERROR_INVALID_PARAMETER, "old", -1},
        {6, GENERIC_READ, false, ERROR_INVALID_PARAMETER, none, -1},
    };
    int i = 0;
    for (const disposition_case &c : cases) {
        std::string name = "case" + std::to_string(i++);
        SCOPED_TRACE(name);
        if (c.existed)
            make_file(root + "/d/" + name, "old");
        std::u16string dos = u"D:\\" + vopa::utf16_from_unix(name);
        SetLastError(0xdead);
        HANDLE handle = CreateFileW(dos.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle == INVALID_HANDLE_VALUE, c.mode < 0);
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(access_mode(handle), c.mode);
            EXPECT_TRUE(CloseHandle(handle));
        }
        EXPECT_EQ(file_contents(root + "/d/" + name), c.content);
    }
}

TEST(CreateFileW, OpensByEveryKindOfName) {
    struct name_case {
        std::u16string name;
        DWORD flags;
        std::string unix_path; // empty: fails
        DWORD error;
    };
    const std::u16string unix_root = u"\\\\?\\unix" + vopa::utf16_from_unix(root);
    const name_case cases[] = {
        {uR"(D:\file.txt)", 0, root + "/d/file.txt", 0},
        {uR"(d:\FILE.TXT)", 0, root + "/d/file.txt", 0},
        {u"D:\\RAW\xdcff", 0, root + "/d/raw\xff", 0},
        // The layer's Unix names open exactly that path, byte for byte.
        {unix_root + u"/d/raw\xdcff", 0, root + "/d/raw\xff", 0},
        {unix_root + u"/d/RAW\xdcff", 0, "", ERROR_FILE_NOT_FOUND},
        {unix_root + u"/d/Dir", FILE_FLAG_BACKUP_SEMANTICS, root + "/d/Dir", 0},
        // A directory opens only with backup semantics.
        {uR"(D:\dir)", FILE_FLAG_BACKUP_SEMANTICS, root + "/d/Dir", 0},
        {uR"(D:\dir)", 0, "", ERROR_ACCESS_DENIED},
        {uR"(D:\)", FILE_FLAG_BACKUP_SEMANTICS, root + "/d", 0},
        {uR"(D:\missing.txt)", 0, "", ERROR_FILE_NOT_FOUND},
        {uR"(D:\missing\file.txt)", 0, "", ERROR_PATH_NOT_FOUND},
        {uR"(D:\file.txt\x)", 0, "", ERROR_PATH_NOT_FOUND},
        {uR"(C:\file.txt)", 0, "", ERROR_PATH_NOT_FOUND},
        // Characters no Windows name holds, as their private-use stand-ins.
        {u"D:\\Q\uF022X\uF03F", 0, root + "/d/q\"x?", 0},
        {u"D:\\back\uF05Cslash", 0, root + "/d/back\\slash", 0},
        {unix_root + u"/d/back\\slash", 0, root + "/d/back\\slash", 0},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        SetLastError(0xdead);
        HANDLE handle =
            CreateFileW(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, c.flags, nullptr);
        if (c.unix_path.empty()) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        auto *file = vopa::handle_object_as<vopa::file_object>(handle);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->unix_path, c.unix_path);
        struct stat by_handle, by_path;
        ASSERT_EQ(fstat(file->fd, &by_handle), 0);
        ASSERT_EQ(stat(c.unix_path.c_str(), &by_path), 0);
        EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
        EXPECT_TRUE(CloseHandle(handle));
    }
}

// New names keep their spelling below a directory found without regard to
// case; a read-only attribute makes a file without write permission.
TEST(CreateFileW, CreatesWhereTheNameLeads) {
    HANDLE handle = CreateFileW(uR"(D:\DIR\New.txt)", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    struct stat st;
    ASSERT_EQ(stat((root + "/d/Dir/New.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(GetFileAttributesW(uR"(D:\dir\new.TXT)"), DWORD(FILE_ATTRIBUTE_READONLY));
}

// Handles are inherited by new processes only when asked to be.
TEST(CreateFileW, InheritsOnlyWhenAsked) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    for (LPSECURITY_ATTRIBUTES sa : {(LPSECURITY_ATTRIBUTES) nullptr, &inherit}) {
        HANDLE handle = CreateFileW(uR"(D:\file.txt)", GENERIC_READ, FILE_SHARE_READ, sa,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        int fd = vopa::handle_object_as<vopa::file_object>(handle)->fd;
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0, sa != nullptr);
        CloseHandle(handle);
    }
}

// A file the user may not read: ERROR_ACCESS_DENIED. Root may read
// anything, so the case runs as nobody.
TEST(CreateFileW, ReportsAccessDenied) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(2);
        HANDLE handle = CreateFileW(uR"(D:\secret)", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        _exit(handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No open waits for a peer: a FIFO without a writer opens for reading at
// once, and the handle reads as a synchronous one does; what cannot open
// without a peer (a FIFO to write with no reader, a socket) is refused. Run
// in a child with an alarm, so that an open that waits ends the test.
TEST(CreateFileW, NeverWaitsForAPeer) {
    const std::string fifo = root + "/d/fifo", socket_path = root + "/d/sock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0);
    struct open_case {
        const char16_t *name;
        DWORD access;
        bool opens;
    };
    const open_case cases[] = {
        {uR"(D:\fifo)", GENERIC_READ, true},
        {uR"(D:\FIFO)", GENERIC_READ, true},
        {uR"(D:\fifo)", GENERIC_WRITE, false},
        {uR"(D:\fifo)", GENERIC_READ | GENERIC_WRITE, true}, // its own peer
        {uR"(D:\sock)", GENERIC_READ, false},
        {uR"(\\?\unix/dev/null)", GENERIC_READ, true},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.name)) + " " +
                     std::to_string(c.access));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            HANDLE handle =
                CreateFileW(c.name, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if ((handle != INVALID_HANDLE_VALUE) != c.opens)
                _exit(1);
            if (handle != INVALID_HANDLE_VALUE) {
                int fd = vopa::handle_object_as<vopa::file_object>(handle)->fd;
                if (fcntl(fd, F_GETFL) & O_NONBLOCK)
                    _exit(2);
                WCHAR final_path[MAX_PATH];
                if (GetFinalPathNameByHandleW(handle, final_path, MAX_PATH, 0) == 0)
                    _exit(3);
            }
            _exit(0);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    close(listener);
    unlink(fifo.c_str());
    unlink(socket_path.c_str());
}

} // namespace
