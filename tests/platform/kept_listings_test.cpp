// Listings kept between runs: where and how the file is kept, that a later
// run uses it instead of reading the directory, that a file which is not
// the user's own and private, or damaged, or hostile, changes no answer,
// and, as a property, that no change to a directory (made by another
// process, within one tick of its clock) makes a lookup through the kept
// listings answer otherwise than one through a fresh read.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

using test_support::make_dir;
using test_support::make_file;

std::string root; // this run's tree; D: is root/d, the cache root/cache

class kept_tree : public testing::Environment {
  public:
    void SetUp() override {
        root = test_support::make_temp_root("/tmp/dorix-kept-XXXXXX");
        ASSERT_FALSE(root.empty());
        make_dir(root + "/d");
        setenv("VOPA_DRIVE_D", (root + "/d").c_str(), 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new kept_tree);

std::string kept_file() {
    return root + "/cache/vopa/listings";
}

// As a new process starts: nothing read yet, the cache where the test says.
void new_run(const std::string &cache) {
    if (cache.empty())
        unsetenv("XDG_CACHE_HOME");
    else
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    vopa::forget_listings();
}

// Sets a directory's modification time, to t or back by an hour, as for one
// unchanged a while.
void set_time(const std::string &dir, time_t t, long nsec = 0) {
    struct timespec times[2] = {{t, nsec}, {t, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}
void settle(const std::string &dir) {
    set_time(dir, time(nullptr) - 3600);
}

// A directory of a few files, settled.
std::string settled_dir(const std::string &name, const std::vector<std::string> &files) {
    std::string dir = root + "/d/" + name;
    make_dir(dir);
    for (const std::string &f : files)
        make_file(dir + "/" + f);
    settle(dir);
    return dir;
}

std::u16string windows(const std::string &name) {
    return vopa::utf16_from_unix(name);
}

void write_bytes(const std::string &path, const std::string &data, mode_t mode = 0600) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

// A case-blind lookup in dir: the Unix path it leads to.
std::string lookup(const std::string &name, const std::string &dir_name) {
    return vopa::unix_path_from_dos(u"D:\\" + windows(dir_name) + u"\\" + windows(name))
        .value_or("<none>");
}

TEST(KeptListings, ALaterRunUsesTheKeptListingInsteadOfAReadPrivately) {
    const std::string cache = root + "/cache";
    std::string dir = settled_dir("first", {"Tool", "other"});
    new_run(cache);
    unsigned long reads = vopa::directory_reads();
    EXPECT_EQ(lookup("TOOL", "first"), dir + "/Tool");
    EXPECT_EQ(vopa::directory_reads() - reads, 1u);
    struct stat st;
    ASSERT_EQ(stat(kept_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat((root + "/cache/vopa").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A new run: the kept listing answers, with no read of the directory,
    // also for a name it does not hold.
    new_run(cache);
    reads = vopa::directory_reads();
    EXPECT_EQ(lookup("tool", "first"), dir + "/Tool");
    bool missing = false;
    EXPECT_EQ(vopa::unix_path_from_dos(u"D:\\first\\nothing", &missing), dir + "/nothing");
    EXPECT_TRUE(missing);
    EXPECT_EQ(GetFileAttributesW(u"D:\\first\\nothing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"D:\\first\\OTHER"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(vopa::directory_reads() - reads, 0u);

    // Without a place to keep them, lookups read as they always did: a
    // cache that cannot be made, or none named at all.
    for (const char *place : {"/proc/self/no-cache", "relative/is/no/place"}) {
        SCOPED_TRACE(place);
        const char *home = getenv("HOME");
        std::string saved_home = home ? home : "";
        setenv("HOME", "/proc/self/no-home", 1);
        for (int run = 0; run < 2; run++) {
            new_run(place);
            reads = vopa::directory_reads();
            EXPECT_EQ(lookup("TOOL", "first"), dir + "/Tool");
            EXPECT_EQ(GetFileAttributesW(u"D:\\first\\nothing"), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(vopa::directory_reads() - reads, 1u);
        }
        setenv("HOME", saved_home.c_str(), 1);
    }
}

// A directory changed lately is not kept: a change within the same tick of
// its clock could not show.
TEST(KeptListings, AnUnsettledDirectoryIsNotKept) {
    const std::string cache = root + "/cache-unsettled";
    std::string dir = root + "/d/fresh";
    make_dir(dir);
    make_file(dir + "/Now");
    new_run(cache);
    EXPECT_EQ(lookup("NOW", "fresh"), dir + "/Now");
    new_run(cache);
    unsigned long reads = vopa::directory_reads();
    EXPECT_EQ(lookup("now", "fresh"), dir + "/Now");
    EXPECT_EQ(vopa::directory_reads() - reads, 1u);
}

// The layout of a listing in the kept file, as the platform writes it.
struct kept_record {
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec, read_sec, read_nsec, ctime_sec, ctime_nsec;
    uint32_t names, names_bytes;
};

// A kept file that is not the user's own and private, or that is damaged,
// is as good as none: every answer is what a fresh read gives, and the file
// is written anew.
TEST(KeptListings, AFileNotPrivateOrDamagedChangesNoAnswer) {
    const std::string cache = root + "/cache-damaged";
    std::string dir = settled_dir("damaged", {"Alpha", "beta"});
    new_run(cache);
    ASSERT_EQ(lookup("ALPHA", "damaged"), dir + "/Alpha");
    const std::string path = cache + "/vopa/listings";
    const std::string good = test_support::file_contents(path).value_or("");
    ASSERT_GT(good.size(), 40u);

    struct damage {
        const char *what;
        std::string data;
        mode_t mode;
    };
    std::string flipped = good;
    flipped[good.size() - 3] ^= 0x20; // a name's letter: the checksum no longer fits
    // The good file's listings, and behind them two more of 36,000 bytes
    // each for directories that are not there: 64 KiB and more in all.
    std::string oversized_body = good.substr(32);
    for (uint64_t ino : {1, 2}) {
        std::string names;
        while (names.size() < 36000)
            names += std::string(99, char('a' + names.size() % 26)) + '\0';
        kept_record r = {
            0xFFFF, ino, 1, 0, 3600, 0, 1, 0, uint32_t(names.size() / 100), uint32_t(names.size())};
        oversized_body += std::string(reinterpret_cast<const char *>(&r), sizeof r) + names;
    }
    uint32_t good_count;
    memcpy(&good_count, good.data() + 24, sizeof good_count);
    const std::string oversized = vopa::kept_file_image(oversized_body, good_count + 2);
    ASSERT_GT(oversized.size(), 64u * 1024);
    std::string header_count = good;
    header_count[24] ^= 1;
    std::vector<damage> cases = {
        {"empty", "", 0600},
        {"truncated", good.substr(0, good.size() - 5), 0600},
        {"header alone", good.substr(0, 32), 0600},
        {"a byte flipped", flipped, 0600},
        {"the count changed", header_count, 0600},
        {"another format", "VOPALS99" + good.substr(8), 0600},
        {"garbage", std::string(5000, '\xff'), 0600},
        {"readable by others", good, 0644},
        {"writable by the group", good, 0620},
        {"whole but larger than the bound", oversized, 0600},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(path, c.data, c.mode);
        new_run(cache);
        unsigned long reads = vopa::directory_reads();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(lookup("BETA", "damaged"), dir + "/beta");
        EXPECT_EQ(vopa::directory_reads() - reads, 1u) << "the file was trusted";
        // Written anew, and trusted again.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        new_run(cache);
        reads = vopa::directory_reads();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(vopa::directory_reads() - reads, 0u);
    }

    // A link in its place is not followed.
    unlink(path.c_str());
    write_bytes(cache + "/elsewhere", good);
    ASSERT_EQ(symlink((cache + "/elsewhere").c_str(), path.c_str()), 0);
    new_run(cache);
    unsigned long reads = vopa::directory_reads();
    EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
    EXPECT_EQ(vopa::directory_reads() - reads, 1u);

    // Another user's file is ignored (only root can make one here).
    if (geteuid() == 0) {
        write_bytes(path, good);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        new_run(cache);
        reads = vopa::directory_reads();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(vopa::directory_reads() - reads, 1u);
    }
}

// A directory changed with its modification time put back as it was is
// still seen to have changed: its status change time moved.
TEST(KeptListings, ATimePutBackIsNoDisguise) {
    const std::string cache = root + "/cache-put-back";
    std::string dir = settled_dir("put-back", {"Real"});
    new_run(cache);
    ASSERT_EQ(lookup("REAL", "put-back"), dir + "/Real");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    ASSERT_EQ(unlink((dir + "/Real").c_str()), 0);
    make_file(dir + "/Other");
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    new_run(cache);
    unsigned long reads = vopa::directory_reads();
    EXPECT_EQ(lookup("real", "put-back"), dir + "/real");
    EXPECT_EQ(lookup("OTHER", "put-back"), dir + "/Other");
    EXPECT_EQ(vopa::directory_reads() - reads, 1u);
}

// A well-formed file that lies (names the directory does not hold, for
// the directory as it is) gives no file: every name a listing gives is
// confirmed by the lookup that uses it.
TEST(KeptListings, ANameAKeptListingGivesIsConfirmed) {
    const std::string cache = root + "/cache-hostile";
    std::string dir = settled_dir("hostile", {"Real"});
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    const std::string names = std::string("Real\0Ghost\0Ghost.exe\0", 21);
    kept_record r = {uint64_t(st.st_dev),   uint64_t(st.st_ino),      st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,    st.st_mtim.tv_sec + 3600, 0,
                     st.st_ctim.tv_sec,     st.st_ctim.tv_nsec,       3,
                     uint32_t(names.size())};
    std::string body(reinterpret_cast<const char *>(&r), sizeof r);
    body += names;
    make_dir(cache);
    make_dir(cache + "/vopa");
    chmod((cache + "/vopa").c_str(), 0700);
    write_bytes(cache + "/vopa/listings", vopa::kept_file_image(body, 1));
    new_run(cache);
    unsigned long reads = vopa::directory_reads();
    // The file is taken: the lie shows in the name it gives...
    EXPECT_EQ(lookup("GHOST", "hostile"), dir + "/Ghost");
    EXPECT_EQ(vopa::directory_reads() - reads, 0u);
    // ...but no lookup that uses it finds a file there.
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\GHOST"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\ghost.EXE"), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(u"D:\\hostile\\G*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\REAL"), DWORD(FILE_ATTRIBUTE_NORMAL));
}

// A listing with names no directory holds ('/' in one, an empty one, one
// of 256 bytes, a count that does not agree) in a file that is otherwise
// whole is not used: the directory is read, and its listing kept anew.
TEST(KeptListings, AListingWithImpossibleNamesIsNotUsed) {
    const std::string cache = root + "/cache-impossible";
    std::string dir = settled_dir("impossible", {"Real"});
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    struct names_case {
        const char *what;
        std::string names;
        uint32_t count;
    };
    const names_case cases[] = {
        {"a slash", std::string("Real\0a/b\0", 9), 2},
        {"an empty name", std::string("Real\0\0", 6), 2},
        {"a name of 256 bytes", "Real" + std::string(1, '\0') + std::string(256, 'n') + '\0', 2},
        {"one name more than said", std::string("Real\0Other\0", 11), 1},
        {"no end to the last", std::string("Real\0Other", 10), 2},
    };
    make_dir(cache);
    make_dir(cache + "/vopa");
    chmod((cache + "/vopa").c_str(), 0700);
    for (const names_case &c : cases) {
        SCOPED_TRACE(c.what);
        kept_record r = {uint64_t(st.st_dev),     uint64_t(st.st_ino),      st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec,      st.st_mtim.tv_sec + 3600, 0,
                         st.st_ctim.tv_sec,       st.st_ctim.tv_nsec,       c.count,
                         uint32_t(c.names.size())};
        std::string body(reinterpret_cast<const char *>(&r), sizeof r);
        body += c.names;
        write_bytes(cache + "/vopa/listings", vopa::kept_file_image(body, 1));
        new_run(cache);
        unsigned long reads = vopa::directory_reads();
        EXPECT_EQ(lookup("REAL", "impossible"), dir + "/Real");
        EXPECT_EQ(vopa::directory_reads() - reads, 1u);
        new_run(cache);
        reads = vopa::directory_reads();
        EXPECT_EQ(lookup("other", "impossible"), dir + "/other");
        EXPECT_EQ(vopa::directory_reads() - reads, 0u) << "not kept anew";
    }
}

// ---------------------------------------------------------------- the property

// The answers of a search in one directory: each name looked up, its
// attributes, and what a wildcard finds.
std::vector<std::string> answers(const std::string &dir_name,
                                 const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const std::string &name : names) {
        std::u16string dos = u"D:\\" + windows(dir_name) + u"\\" + windows(name);
        out.push_back(name + " -> " + vopa::unix_path_from_dos(dos).value_or("<none>") + " " +
                      std::to_string(GetFileAttributesW(dos.c_str())));
    }
    std::u16string pattern = u"D:\\" + windows(dir_name) + u"\\*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    std::vector<std::string> found;
    if (find != INVALID_HANDLE_VALUE) {
        do
            found.push_back(vopa::unix_from_utf16(data.cFileName));
        while (FindNextFileW(find, &data));
        FindClose(find);
    }
    std::sort(found.begin(), found.end());
    for (const std::string &f : found)
        out.push_back("found " + f);
    return out;
}

// Runs a change to a directory in another process.
template <typename change> void in_another_process(change f) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        f();
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

// Directories are changed at random between searches: files made, removed
// and renamed (to names that differ only in case, too), several changes in
// a row. After a change, a directory's time is either what a file system
// with a clock of whole seconds would give it (the second of the change, so
// that the changes within one second, several rounds, share one time), or
// set back as if it had been unchanged for a while (a time it never had
// before). After each change, a search as a new run makes it with the kept
// listings must answer exactly what one with a fresh read answers.
TEST(KeptListings, PropertyEverySearchAnswersAsAFreshRead) {
    const std::string cache = root + "/cache-property";
    const std::string fresh = "/proc/self/no-cache";
    const std::vector<std::string> pool = {"tool",     "Tool",     "TOOL", "tool.exe", "Tool.EXE",
                                           "readme",   "a",        "A",    "b.txt",    "B.TXT",
                                           "\xc3\xa4", "\xc3\x84", "q\"x", "Q\"X"};
    std::mt19937 rng(20261221);
    const int dirs = 3, rounds = 150;
    for (int d = 0; d < dirs; d++)
        settled_dir("p" + std::to_string(d), {"tool", "readme"});
    int settled_times = 0, mismatches = 0, served = 0;
    const time_t settled_base = time(nullptr) - 100000;
    for (int round = 0; round < rounds && mismatches < 5; round++) {
        const std::string dir_name = "p" + std::to_string(rng() % dirs);
        const std::string dir = root + "/d/" + dir_name;
        // One to three changes in a row, well within one tick.
        int changes = 1 + int(rng() % 3);
        in_another_process([&] {
            for (int c = 0; c < changes; c++) {
                std::string name = pool[rng() % pool.size()];
                std::string other = pool[rng() % pool.size()];
                switch (rng() % 3) {
                case 0:
                    close(open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
                    break;
                case 1:
                    unlink((dir + "/" + name).c_str());
                    break;
                default:
                    rename((dir + "/" + name).c_str(), (dir + "/" + other).c_str());
                }
            }
        });
        // Keep the rng in step with the child's draws.
        for (int c = 0; c < changes; c++) {
            rng();
            rng();
            rng();
        }
        if (rng() % 2)
            set_time(dir, settled_base + ++settled_times);
        else
            set_time(dir, time(nullptr));
        std::vector<std::string> names;
        for (int k = 0; k < 4; k++)
            names.push_back(pool[rng() % pool.size()]);
        new_run(cache);
        std::vector<std::string> kept = answers(dir_name, names);
        // And once more, now that this run may have kept what it read.
        new_run(cache);
        const unsigned long reads = vopa::directory_reads();
        std::vector<std::string> kept_again = answers(dir_name, names);
        served += vopa::directory_reads() == reads;
        new_run(fresh);
        std::vector<std::string> read = answers(dir_name, names);
        if (kept != read || kept_again != read) {
            mismatches++;
            ADD_FAILURE() << "round " << round << " in " << dir_name << ": kept "
                          << testing::PrintToString(kept) << " again "
                          << testing::PrintToString(kept_again) << " fresh "
                          << testing::PrintToString(read);
        }
    }
    // The kept listings served many of the searches without a read.
    EXPECT_GT(served, rounds / 5);
}

} // namespace
