// The drive table and the conversions between Windows and Unix paths, on a
// real tree: drives from VOPA_DRIVE_<letter>, the longest root, case-blind
// lookups that prefer an exact match, names that are not valid UTF-8.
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

std::string root; // this run's tree, links resolved

// The drives are read once per process: they are set before the first call.
//   D: root/d      E: root/d/e (inside D:)      L: root/link -> root/target
//   Q: set empty (no drive)      R: relative (ignored)
class drive_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-drives-XXXXXX");
        ASSERT_FALSE(root.empty());
        for (const char *dir : {"/d", "/d/e", "/d/Dir", "/d/Dir/sub", "/d/both", "/target"})
            make_dir(root + dir);
        for (const char *file :
             {"/d/Dir/File.txt", "/d/both/a", "/d/both/A", "/d/raw\xff", "/d/\xc3\xa4rger",
              "/d/e/f", "/d/\u0131dx", "/d/Ibc", "/d/MIx", "/d/Mix", "/d/mIX", "/d/miX", "/d/mIx"})
            make_file(root + file);
        ASSERT_EQ(symlink((root + "/target").c_str(), (root + "/link").c_str()), 0);
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
        setenv("VOPA_DRIVE_e", (root + "/d/e/").c_str(), 1);
        setenv("VOPA_DRIVE_L", (root + "/link").c_str(), 1);
        setenv("VOPA_DRIVE_Q", "", 1);
        setenv("VOPA_DRIVE_R", "relative/dir", 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new drive_tree);

// The tree's own Windows path, on Z:.
std::u16string z_root() {
    return test_support::z_path(root);
}

TEST(drives, UnixPathsThroughTheLongestRoot) {
    struct dos_case {
        std::string unix_path;
        std::optional<std::u16string> dos;
    };
    const dos_case cases[] = {
        {"/", uR"(Z:\)"},
        {"/usr/bin", uR"(Z:\usr\bin)"},
        {root + "/d", uR"(D:\)"},
        {root + "/d/x/y", uR"(D:\x\y)"},
        {root + "/d/e", uR"(E:\)"},
        {root + "/d/e/f", uR"(E:\f)"},
        {root + "/dx", z_root() + uR"(\dx)"},
        {root + "/d/../other", z_root() + uR"(\other)"},
        {root + "//d///x/./", uR"(D:\x)"},
        {root + "/link/x", uR"(L:\x)"},   // as the environment spelled the root
        {root + "/target/x", uR"(L:\x)"}, // as the file system resolves it
        {root + "/d/raw\xff", u"D:\\raw\xdcff"},
        {root + "/d/\xc3\xa4rger", u"D:\\\u00e4rger"},
        {"relative/path", std::nullopt},
        // Characters that no Windows name holds: U+F000 + their code.
        {root + "/d/back\\slash", u"D:\\back\uF05Cslash"},
        {root + "/d/q\"x/a:b/c*?", u"D:\\q\uF022x\\a\uF03Ab\\c\uF02A\uF03F"},
        {root + "/d/<\x01|\x1f>", u"D:\\\uF03C\uF001\uF07C\uF01F\uF03E"},
    };
    for (const dos_case &c : cases)
        EXPECT_EQ(vopa::dos_path_from_unix(c.unix_path), c.dos) << c.unix_path;
}

TEST(drives, WindowsPathsMatchWhatExistsWithoutRegardToCase) {
    struct unix_case {
        std::u16string dos;
        std::string unix_path;
    };
    const unix_case cases[] = {
        {uR"(D:\)", root + "/d"},
        {uR"(d:)", root + "/d"},
        {uR"(D:\Dir\File.txt)", root + "/d/Dir/File.txt"},
        {uR"(d:\dir\file.TXT)", root + "/d/Dir/File.txt"},
        {uR"(D:\DIR\SUB\)", root + "/d/Dir/sub/"},
        // Only the last name spelled otherwise, below a directory that is.
        {uR"(D:\Dir\FILE.TXT)", root + "/d/Dir/File.txt"},
        {uR"(D:\Dir\SUB\)", root + "/d/Dir/sub/"},
        // Names that do not exist keep their spelling, below what does.
        {uR"(D:\DIR\New.txt)", root + "/d/Dir/New.txt"},
        {uR"(D:\dir\Missing\Sub\x)", root + "/d/Dir/Missing/Sub/x"},
        {uR"(D:\Dir\new.TXT)", root + "/d/Dir/new.TXT"},
        {uR"(D:\Dir\File.txt\X)", root + "/d/Dir/File.txt/X"}, // below a file
        // An exact match wins over a name that differs only in case.
        {uR"(D:\both\a)", root + "/d/both/a"},
        {uR"(D:\both\A)", root + "/d/both/A"},
        // Of several that differ only in case, the first in byte order.
        {uR"(D:\MIX)", root + "/d/MIx"},
        {uR"(D:\mIX)", root + "/d/mIX"},
        // Outside ASCII a name may match one of another length: 'ı' (two
        // bytes) upcases to 'I'.
        {uR"(D:\IDX)", root + "/d/\u0131dx"},
        {u"D:\\\u0131BC", root + "/d/Ibc"},
        // Not valid UTF-8: the lone surrogate is the byte, in any case.
        {u"D:\\raw\xdcff", root + "/d/raw\xff"},
        {u"D:\\RAW\xdcff", root + "/d/raw\xff"},
        {u"D:\\\u00c4RGER", root + "/d/\xc3\xa4rger"},
        // The long forms, and the layer's own Unix names.
        {uR"(\\?\D:\dir\file.txt)", root + "/d/Dir/File.txt"},
        {uR"(\\.\D:\DIR)", root + "/d/Dir"},
        {u"\\\\?\\unix/Some/Path\xdcff", "/Some/Path\xff"},
        {uR"(Z:\)", "/"},
        {uR"(E:\F)", root + "/d/e/f"},
        {uR"(L:\x)", root + "/target/x"},
    };
    for (const unix_case &c : cases)
        EXPECT_EQ(vopa::unix_path_from_dos(c.dos), c.unix_path) << testing::PrintToString(c.dos);
}

// A path that comes back from its Windows path as it is, when it exists as
// spelled, needs neither conversion; the others show why not.
TEST(drives, UnixPathsThatComeBackUnchanged) {
    for (const char *name : {"/d/name.", "/d/name ", "/d/dot.", "/d/dot./x"})
        mkdir((root + name).c_str(), 0755);
    struct trip_case {
        std::string unix_path;
        bool round_trips;
    };
    const trip_case cases[] = {
        {"/", true},
        {root + "/d", true},
        {root + "/d/Dir/File.txt", true},
        {root + "/d/e/f", true},
        {root + "/target", true},
        {root + "/d/raw\xff", true},
        {root + "/d/\xc3\xa4rger", true},
        {root + "/link", false}, // back through the root the link leads to
        {root + "/d/name.", false},
        {root + "/d/name ", false},
        {root + "/d/dot./x", false},
        {root + "/d//Dir", false},
        {root + "/d/./Dir", false},
        {root + "/d/e/../e/f", false},
        {root + "/d/Dir/", false},
        {root + "/d/back\\slash", true},
        {root + "/d/q\"x|y", true},
        // A private-use character that stands for '"' comes back as '"'.
        {root + "/d/lit\xef\x80\xa2x", false},
        {root + "/d/lit\xef\x81\x81x", true}, // U+F041 stands for nothing
        {"relative/path", false},
    };
    for (const trip_case &c : cases) {
        SCOPED_TRACE(c.unix_path);
        // A path that no drive holds has no Windows path to come back from.
        std::optional<std::u16string> dos = vopa::dos_path_from_unix(c.unix_path);
        if (!dos) {
            EXPECT_FALSE(c.round_trips);
            continue;
        }
        std::optional<std::string> back = vopa::unix_path_from_dos(vopa::full_path_name(*dos, {}));
        EXPECT_EQ(back == c.unix_path, c.round_trips)
            << "came back as " << back.value_or("nothing");
    }
}

TEST(drives, NamesWithoutAUnixPath) {
    struct failure_case {
        const char16_t *dos;
        DWORD error;
    };
    const failure_case cases[] = {
        {uR"(Q:\x)", ERROR_PATH_NOT_FOUND}, // set empty: no drive
        {uR"(R:\x)", ERROR_PATH_NOT_FOUND}, // a relative root is ignored
        {uR"(C:\x)", ERROR_PATH_NOT_FOUND}, // never set
        {uR"(\\server\share\x)", ERROR_PATH_NOT_FOUND},
        {uR"(\\.\pipe\x)", ERROR_PATH_NOT_FOUND},
        {uR"(\\?\D:\a\..\b)", ERROR_INVALID_NAME},
        {uR"(\\?\D:\a/b)", ERROR_INVALID_NAME},
    };
    for (const failure_case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(vopa::unix_path_from_dos(c.dos), std::nullopt);
        EXPECT_EQ(GetLastError(), c.error) << testing::PrintToString(std::u16string(c.dos));
    }
}

TEST(drives, TheCurrentDirectoryThroughTheDrives) {
    char *saved = getcwd(nullptr, 0);
    struct cwd_case {
        std::string unix_dir;
        std::u16string dos;
    };
    const cwd_case cases[] = {
        {root + "/d/Dir/sub", uR"(D:\Dir\sub)"},
        {root + "/d/e", uR"(E:\)"},
        {root + "/link", uR"(L:\)"},
        {root, z_root()},
    };
    for (const cwd_case &c : cases) {
        ASSERT_EQ(chdir(c.unix_dir.c_str()), 0);
        EXPECT_EQ(vopa::current_dos_directory(), c.dos) << c.unix_dir;
    }
    EXPECT_EQ(chdir(saved), 0);
    free(saved);
}

// The listing a case-blind lookup used is read again once the directory
// changes, and only then.
TEST(drives, AChangedDirectoryIsReadAgain) {
    const std::string dir = root + "/d/changing";
    make_dir(dir);
    make_file(dir + "/first");
    // Long unchanged, as most directories are.
    struct timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old_times, 0), 0);

    unsigned long before = vopa::probes::directory_reads();
    EXPECT_EQ(vopa::unix_path_from_dos(uR"(D:\changing\FIRST)"), dir + "/first");
    EXPECT_EQ(vopa::unix_path_from_dos(uR"(D:\changing\First)"), dir + "/first");
    EXPECT_EQ(vopa::unix_path_from_dos(uR"(D:\changing\SECOND)"), dir + "/SECOND");
    EXPECT_EQ(vopa::probes::directory_reads() - before, 1u);

    make_file(dir + "/second");
    EXPECT_EQ(vopa::unix_path_from_dos(uR"(D:\changing\SECOND)"), dir + "/second");
    EXPECT_EQ(vopa::probes::directory_reads() - before, 2u);
}

// A directory reached by several names (links to it, a drive over it) is
// read and held once, whichever name comes first.
TEST(drives, ADirectoryOfManyNamesIsReadOnce) {
    const std::string dir = root + "/d/shared";
    make_dir(dir);
    make_file(dir + "/Tool");
    struct timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old_times, 0), 0);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(symlink(dir.c_str(), (root + "/alias" + std::to_string(i)).c_str()), 0);

    const unsigned long before = vopa::probes::directory_reads();
    const size_t held = vopa::probes::listing_memory();
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 8; i++) {
            std::u16string name = z_root() + u"\\alias" + char16_t(u'0' + i) + u"\\TOOL";
            EXPECT_EQ(vopa::unix_path_from_dos(name),
                      root + "/alias" + std::to_string(i) + "/Tool");
        }
        EXPECT_EQ(vopa::unix_path_from_dos(uR"(D:\shared\tool)"), dir + "/Tool");
    }
    EXPECT_EQ(vopa::probes::directory_reads() - before, 1u);
    // One listing more, of one short name, whatever the number of names.
    EXPECT_GT(vopa::probes::listing_memory(), held);
    EXPECT_LT(vopa::probes::listing_memory() - held, 64u * 1024);
}

} // namespace
