// Listings kept between runs: where and how the file is kept, that a later
// run uses it instead of reading the directory, that a file which is not
// the user's own and private, or damaged, or hostile, or in a place another
// user owns or others may write, changes no answer and is not written, that
// a killed writer blocks no later one, that a run writes at most once and
// keeps what it uses, and, as a property, that no change to a directory
// (made by another process, within one tick of its clock) makes a lookup
// through the kept listings answer otherwise than one through a fresh read.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ntdll/listing_probes.h"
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

std::string kept_file_of(const std::string &cache) {
    return cache + "/vopa/listings";
}
std::string kept_file() {
    return kept_file_of(root + "/cache");
}

// As one process ends (writing what it keeps) and a new one starts:
// nothing read yet, the cache where the test says.
void new_run(const std::string &cache) {
    vopa::probes::end_run();
    if (cache.empty())
        unsetenv("XDG_CACHE_HOME");
    else
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
}

unsigned long read_count() {
    return vopa::probes::directory_reads();
}

// Sets a directory's modification time, to t or back by an hour, as for one
// unchanged a while.
void set_time(const std::string &dir, time_t t, long nsec = 0) {
    struct timespec times[2] = {{t, nsec}, {t, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}
// Waits until the directory's status change time (which a program cannot
// set back) lies further back than the granularity of its times.
void wait_until_settled(const std::string &dir) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (vopa::listing_settled(vopa::nanoseconds(now), vopa::nanoseconds(st.st_mtim),
                                  vopa::nanoseconds(st.st_ctim)))
            return;
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
}
void settle(const std::string &dir) {
    set_time(dir, time(nullptr) - 3600, 500000000);
    wait_until_settled(dir);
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
    unsigned long reads = read_count();
    EXPECT_EQ(lookup("TOOL", "first"), dir + "/Tool");
    EXPECT_EQ(read_count() - reads, 1u);
    // Written at the end of the run.
    struct stat st;
    EXPECT_NE(stat(kept_file().c_str(), &st), 0);
    new_run(cache);
    ASSERT_EQ(stat(kept_file().c_str(), &st), 0);
    const ino_t written = st.st_ino;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat((root + "/cache/vopa").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A new run: the kept listing answers, with no read of the directory,
    // also for a name it does not hold; a run that adds nothing leaves the
    // file as it was.
    reads = read_count();
    EXPECT_EQ(lookup("tool", "first"), dir + "/Tool");
    bool missing = false;
    EXPECT_EQ(vopa::unix_path_from_dos(u"D:\\first\\nothing", &missing), dir + "/nothing");
    EXPECT_TRUE(missing);
    EXPECT_EQ(GetFileAttributesW(u"D:\\first\\nothing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"D:\\first\\OTHER"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(read_count() - reads, 0u);
    new_run(cache);
    struct stat after;
    ASSERT_EQ(stat(kept_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written) << "written again";

    // Without a place to keep them, lookups read as they always did: a
    // cache that cannot be made, or none named at all.
    for (const char *place : {"/proc/self/no-cache", "relative/is/no/place"}) {
        SCOPED_TRACE(place);
        const char *home = getenv("HOME");
        std::string saved_home = home ? home : "";
        setenv("HOME", "/proc/self/no-home", 1);
        for (int run = 0; run < 2; run++) {
            new_run(place);
            reads = read_count();
            EXPECT_EQ(lookup("TOOL", "first"), dir + "/Tool");
            EXPECT_EQ(GetFileAttributesW(u"D:\\first\\nothing"), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(read_count() - reads, 1u);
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
    unsigned long reads = read_count();
    EXPECT_EQ(lookup("now", "fresh"), dir + "/Now");
    EXPECT_EQ(read_count() - reads, 1u);
}

// The checksum is the same whether the processor's crc32 instruction or the
// tables compute it (a home may move to another machine), for every length
// around its rounds of 24 bytes, and it tells every single flipped bit and
// a file cut short.
TEST(KeptListings, TheChecksumIsOneOnEveryProcessorAndTellsDamage) {
    std::mt19937_64 random(7);
    std::string bytes(40000, '\0');
    for (char &c : bytes)
        c = char(random());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; n++)
        lengths.push_back(n);
    lengths.push_back(bytes.size());
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::string_view part(bytes.data(), n);
        for (uint64_t seed : {uint64_t(0), uint64_t(0x0123456789abcdefULL)})
            EXPECT_EQ(vopa::probes::kept_checksum(part, seed, false),
                      vopa::probes::kept_checksum(part, seed, true));
    }
    if (!vopa::probes::kept_checksum_by_instruction())
        std::cerr << "(this processor has no crc32 instruction: tables alone)\n";

    std::string sample = bytes.substr(0, 200);
    const uint64_t whole = vopa::probes::kept_checksum(sample, 0, false);
    for (size_t bit = 0; bit < 8 * sample.size(); bit++) {
        sample[bit / 8] ^= char(1 << (bit % 8));
        ASSERT_NE(vopa::probes::kept_checksum(sample, 0, false), whole) << "bit " << bit;
        sample[bit / 8] ^= char(1 << (bit % 8));
    }
    std::string zeros(64, '\0');
    for (size_t n = 0; n < zeros.size(); n++)
        EXPECT_NE(vopa::probes::kept_checksum(std::string_view(zeros.data(), n), 0, false),
                  vopa::probes::kept_checksum(zeros, 0, false))
            << "cut to " << n;
}

// A kept file that is not the user's own and private, or that is damaged,
// is as good as none: every answer is what a fresh read gives, and the file
// is written anew.
TEST(KeptListings, AFileNotPrivateOrDamagedChangesNoAnswer) {
    const std::string cache = root + "/cache-damaged";
    std::string dir = settled_dir("damaged", {"Alpha", "beta"});
    new_run(cache);
    ASSERT_EQ(lookup("ALPHA", "damaged"), dir + "/Alpha");
    new_run(cache);
    const std::string path = cache + "/vopa/listings";
    const std::string good = test_support::file_contents(path).value_or("");
    const size_t header = vopa::probes::kept_header_bytes();
    ASSERT_GT(good.size(), header + vopa::probes::kept_record_bytes());

    struct damage {
        const char *what;
        std::string data;
        mode_t mode;
    };
    std::string flipped = good;
    flipped[good.find("Alpha")] ^= 0x20; // a name's letter: its checksum no longer fits
    std::string table_flipped = good;
    table_flipped[header + 1] ^= 1; // the directory's device in the table
    // Whole, but larger than the bound.
    const std::string oversized = vopa::probes::sealed_kept_file(good + std::string(1 << 20, 'x'));
    std::string header_count = good;
    header_count[24] ^= 1;
    // A record whose entries lie past the end of the file, sealed: only the
    // bounds tell.
    std::string beyond = good;
    const uint32_t far = uint32_t(good.size() + 64);
    memcpy(beyond.data() + header + 84, &far, sizeof far);
    beyond = vopa::probes::sealed_kept_file(beyond);
    std::vector<damage> cases = {
        {"empty", "", 0600},
        {"truncated", good.substr(0, good.size() - 5), 0600},
        {"header alone", good.substr(0, header), 0600},
        {"a name's byte flipped", flipped, 0600},
        {"a byte of the table flipped", table_flipped, 0600},
        {"entries beyond the end", beyond, 0600},
        {"the count changed", header_count, 0600},
        {"another format", "VOPALS99" + good.substr(8), 0600},
        {"garbage", std::string(5000, '\xff'), 0600},
        {"readable by others", good, 0644},
        {"writable by the group", good, 0620},
        {"whole but larger than the bound", oversized, 0600},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        new_run(cache);
        write_bytes(path, c.data, c.mode);
        unsigned long reads = read_count();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(lookup("BETA", "damaged"), dir + "/beta");
        EXPECT_EQ(read_count() - reads, 1u) << "the file was trusted";
        // Written anew at the end of the run, and trusted again.
        new_run(cache);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        reads = read_count();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(read_count() - reads, 0u);
    }

    // A link in its place is not followed.
    new_run(cache);
    unlink(path.c_str());
    write_bytes(cache + "/elsewhere", good);
    ASSERT_EQ(symlink((cache + "/elsewhere").c_str(), path.c_str()), 0);
    unsigned long reads = read_count();
    EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
    EXPECT_EQ(read_count() - reads, 1u);

    // Another user's file is ignored (only root can make one here).
    if (geteuid() == 0) {
        new_run(cache);
        write_bytes(path, good);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        reads = read_count();
        EXPECT_EQ(lookup("alpha", "damaged"), dir + "/Alpha");
        EXPECT_EQ(read_count() - reads, 1u);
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
    unsigned long reads = read_count();
    EXPECT_EQ(lookup("real", "put-back"), dir + "/real");
    EXPECT_EQ(lookup("OTHER", "put-back"), dir + "/Other");
    EXPECT_EQ(read_count() - reads, 1u);
}

// A well-formed file that lies (names the directory does not hold, for
// the directory as it is) gives no file: every name a listing gives is
// confirmed by the lookup that uses it.
TEST(KeptListings, ANameAKeptListingGivesIsConfirmed) {
    const std::string cache = root + "/cache-hostile";
    std::string dir = settled_dir("hostile", {"Real"});
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    make_dir(cache);
    make_dir(cache + "/vopa");
    chmod((cache + "/vopa").c_str(), 0700);
    write_bytes(cache + "/vopa/listings", vopa::probes::kept_file_image({vopa::probes::record_for(
                                              st, {"Real", "Ghost", "Ghost.exe"})}));
    new_run(cache);
    unsigned long reads = read_count();
    // The file is taken: the lie shows in the name it gives...
    EXPECT_EQ(lookup("GHOST", "hostile"), dir + "/Ghost");
    EXPECT_EQ(read_count() - reads, 0u);
    // ...but no lookup that uses it finds a file there.
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\GHOST"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\ghost.EXE"), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(u"D:\\hostile\\G*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(u"D:\\hostile\\REAL"), DWORD(FILE_ATTRIBUTE_NORMAL));
}

// A listing with names no directory holds ('/' in one, an empty one, one
// of 256 bytes, entries that do not agree with the names) or an index
// that misfiles them, in a file that is otherwise whole, is not used: the
// directory is read, and its listing kept anew.
TEST(KeptListings, AListingWithImpossibleNamesIsNotUsed) {
    const std::string cache = root + "/cache-impossible";
    std::string dir = settled_dir("impossible", {"Real"});
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    using entry = vopa::directory_listing::entry;
    // Each case is a good listing of "Real" and "Other", made wrong in one
    // way, in a file that is otherwise whole.
    struct names_case {
        const char *what;
        std::string names;
        std::vector<entry> entries; // empty: as the names say
    };
    const std::string good_names("Real\0Other\0", 11);
    const std::string real("Real\0", 5), long_name(40, 'n');
    const names_case cases[] = {
        {"a slash", std::string("Real\0a/b\0", 9), {}},
        {"an empty name", good_names, {{0, 4, 1, 0}, {5, 0, 1, 0}}},
        {"a name of 256 bytes", "Real" + std::string(1, '\0') + std::string(256, 'n') + '\0', {}},
        {"a name that runs past the names", good_names, {{0, 4, 1, 0}, {5, 9, 1, 0}}},
        {"a name not ended", good_names, {{0, 4, 1, 0}, {5, 3, 1, 0}}},
        {"a name across a '\\0'", good_names, {{0, 7, 1, 0}}},
        {"a '\\0' within a name, none after it",
         real + std::string("Ot\0her", 6),
         {{0, 4, 1, 0}, {5, 5, 1, 0}}},
        {"a name outside the listing", good_names, {{0, 4, 1, 0}, {4000, 4, 1, 0}}},
        {"ASCII said of a name that is not",
         std::string("Real\0\xc3\xa4\0", 8),
         {{0, 4, 1, 0}, {5, 2, 1, 0}}},
        // The same faults past the first sixteen bytes of a longer listing,
        // where the names are looked at sixteen bytes at a time.
        {"a slash in a long listing", real + long_name + "/b" + '\0', {}},
        {"ASCII said of a long name that is not",
         real + long_name + "\xc3\xa4" + '\0',
         {{0, 4, 1, 0}, {5, uint16_t(long_name.size() + 2), 1, 0}}},
        {"a long name across a '\\0'",
         real + long_name + '\0' + long_name + '\0',
         {{0, 4, 1, 0}, {5, uint16_t(2 * long_name.size() + 1), 1, 0}}},
    };
    make_dir(cache);
    make_dir(cache + "/vopa");
    chmod((cache + "/vopa").c_str(), 0700);
    // Each file is not used, and the listing is kept anew.
    auto not_used = [&](const std::string &file) {
        write_bytes(cache + "/vopa/listings", file);
        new_run(cache);
        unsigned long reads = read_count();
        EXPECT_EQ(lookup("REAL", "impossible"), dir + "/Real");
        EXPECT_EQ(read_count() - reads, 1u);
        new_run(cache);
        reads = read_count();
        EXPECT_EQ(lookup("other", "impossible"), dir + "/other");
        EXPECT_EQ(read_count() - reads, 0u) << "not kept anew";
    };
    for (const names_case &c : cases) {
        SCOPED_TRACE(c.what);
        vopa::probes::kept_record_image r = vopa::probes::record_for(st, {});
        r.names = c.names;
        r.entries = c.entries.empty() ? vopa::probes::entries_of(c.names) : c.entries;
        not_used(vopa::probes::kept_file_image({r}));
    }
    // Good names, but an index that files them nowhere (its chains empty):
    // lookups through it would miss them.
    SCOPED_TRACE("filed nowhere");
    std::string file =
        vopa::probes::kept_file_image({vopa::probes::record_for(st, {"Real", "Other"})});
    const size_t header = vopa::probes::kept_header_bytes();
    uint32_t entries_at, buckets;
    memcpy(&entries_at, file.data() + header + 84, 4);
    memcpy(&buckets, file.data() + header + 96, 4);
    memset(file.data() + entries_at + 2 * sizeof(entry), 0, 4 * buckets);
    not_used(vopa::probes::sealed_kept_file(file));

    // An index of more chains than ends, or pointing past the entries, in
    // a listing large enough that its index is looked at four words at a
    // time.
    std::vector<std::string> many = {"Real", "Other"};
    for (int i = 0; i < 22; i++)
        many.push_back("name" + std::to_string(i));
    struct index_fault {
        const char *what;
        bool past; // past the last entry, or to one already in a chain
    };
    for (const index_fault fault :
         {index_fault{"a chain without end", false}, index_fault{"an entry past the last", true}}) {
        SCOPED_TRACE(fault.what);
        file = vopa::probes::kept_file_image({vopa::probes::record_for(st, many)});
        memcpy(&entries_at, file.data() + header + 84, 4);
        memcpy(&buckets, file.data() + header + 96, 4);
        ASSERT_GE(buckets, 16u);
        // An empty bucket's head is made to lead to an entry already in a
        // chain; a chain's head, past the last entry.
        char *heads = file.data() + entries_at + many.size() * sizeof(entry);
        uint32_t b = 0, head = 1;
        for (; b < buckets; b++) {
            memcpy(&head, heads + 4 * b, 4);
            if ((head != 0) == fault.past)
                break;
        }
        ASSERT_LT(b, buckets) << "no such bucket";
        head = fault.past ? uint32_t(many.size() + 1) : 1;
        memcpy(heads + 4 * b, &head, 4);
        not_used(vopa::probes::sealed_kept_file(file));
    }
}

// ---------------------------------------------------------------- places and writers

// The kept file a good run leaves for dir in a cache of its own.
std::string good_kept_file(const std::string &dir_name) {
    const std::string scratch = root + "/cache-scratch-" + dir_name;
    new_run(scratch);
    lookup("NOTHING", dir_name);
    new_run(scratch);
    return test_support::file_contents(scratch + "/vopa/listings").value_or("");
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Run as root with another user's home or cache (sudo -E, env_keep+=HOME):
// nothing is made or written there, the other user's file is not read, and
// every answer is a fresh read's.
TEST(KeptListings, APlaceAnotherUserOwnsIsLeftAsItWas) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make another user's directories";
    std::string dir = settled_dir("others", {"Tool"});
    const std::string good = good_kept_file("others");
    ASSERT_FALSE(good.empty());
    const uid_t other = 65534;
    struct place {
        const char *what;
        const char *made; // under the home, owned by the other user
        bool cache_named; // XDG_CACHE_HOME names the home itself
    };
    const place places[] = {
        {"a home without .cache", "", false},
        {"a home with its .cache", ".cache", false},
        {"a home with its .cache/vopa and a good file", ".cache/vopa", false},
        {"XDG_CACHE_HOME owned by another", "", true},
    };
    const char *saved = getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    for (const place &p : places) {
        SCOPED_TRACE(p.what);
        const std::string home = root + "/home-" + std::to_string(&p - places);
        make_dir(home);
        std::string at = home;
        for (std::string_view part : {std::string_view(".cache"), std::string_view("vopa")}) {
            if (std::string(p.made).find(part) == std::string::npos)
                break;
            at += "/" + std::string(part);
            make_dir(at);
        }
        const bool has_file = std::string(p.made) == ".cache/vopa";
        if (has_file) {
            chmod(at.c_str(), 0700);
            write_bytes(at + "/listings", good);
        }
        ASSERT_EQ(system(("chown -R 65534:65534 '" + home + "'").c_str()), 0);
        new_run(p.cache_named ? home : "");
        setenv("HOME", home.c_str(), 1);
        unsigned long reads = read_count();
        EXPECT_EQ(lookup("TOOL", "others"), dir + "/Tool");
        EXPECT_EQ(read_count() - reads, 1u) << "another user's file was read";
        new_run(p.cache_named ? home : "");
        EXPECT_EQ(exists(home + "/.cache"), std::string(p.made).find(".cache") == 0);
        EXPECT_EQ(exists(home + "/vopa"), false);
        if (has_file) {
            EXPECT_EQ(test_support::file_contents(at + "/listings"), good);
            struct stat st;
            ASSERT_EQ(stat((at + "/listings").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, other);
        } else {
            EXPECT_FALSE(exists(home + "/.cache/vopa"));
        }
    }
    setenv("HOME", saved_home.c_str(), 1);
}

// A vopa directory that others may write, or a link planted in its place,
// is neither read nor written, however good the file in it.
TEST(KeptListings, APlaceOthersMayWriteOrALinkIsNotUsed) {
    std::string dir = settled_dir("planted", {"Tool"});
    const std::string good = good_kept_file("planted");
    ASSERT_FALSE(good.empty());
    struct place {
        const char *what;
        mode_t mode; // of the vopa directory; 0: a link to a private one
    };
    const place places[] = {{"mode 0777", 0777},
                            {"mode 0770", 0770},
                            {"mode 0720", 0720},
                            {"a link to a private directory", 0}};
    for (const place &p : places) {
        SCOPED_TRACE(p.what);
        const std::string cache = root + "/cache-planted-" + std::to_string(&p - places);
        make_dir(cache);
        std::string holder = cache + "/vopa";
        if (p.mode) {
            make_dir(holder);
            ASSERT_EQ(chmod(holder.c_str(), p.mode), 0);
        } else {
            holder = cache + "/private";
            make_dir(holder);
            ASSERT_EQ(chmod(holder.c_str(), 0700), 0);
            ASSERT_EQ(symlink(holder.c_str(), (cache + "/vopa").c_str()), 0);
        }
        new_run(cache);
        write_bytes(holder + "/listings", good);
        struct stat before;
        ASSERT_EQ(stat((holder + "/listings").c_str(), &before), 0);
        unsigned long reads = read_count();
        EXPECT_EQ(lookup("TOOL", "planted"), dir + "/Tool");
        EXPECT_EQ(read_count() - reads, 1u) << "the file was trusted";
        new_run(cache);
        struct stat after;
        ASSERT_EQ(stat((holder + "/listings").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written";
        if (!p.mode) {
            struct stat link;
            ASSERT_EQ(lstat((cache + "/vopa").c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode));
        }
    }
}

// A writer killed before its rename leaves its new file behind: the next
// writer is not stopped by it (whatever its process id) and removes it,
// but not the file of a writer still at work (which holds it locked).
TEST(KeptListings, ALeftoverOfAKilledWriterBlocksNothing) {
    const std::string cache = root + "/cache-leftover";
    std::string dir = settled_dir("leftover", {"Tool"});
    make_dir(cache);
    make_dir(cache + "/vopa");
    chmod((cache + "/vopa").c_str(), 0700);
    const std::string place = cache + "/vopa/";
    const std::vector<std::string> dead = {"listings." + std::to_string(getpid()) + ".new",
                                           "listings.1.new", "listings.0123456789abcdef.new"};
    for (const std::string &name : dead) {
        write_bytes(place + name, "half a file");
        set_time(place + name, time(nullptr) - 3600);
    }
    // A writer at work: its file locked, by another process.
    const std::string live = place + "listings.fedcba9876543210.new";
    write_bytes(live, "being written");
    set_time(live, time(nullptr) - 3600);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(done[1]);
        int fd = open(live.c_str(), O_RDONLY);
        char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    char locked = 0;
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');

    new_run(cache);
    EXPECT_EQ(lookup("TOOL", "leftover"), dir + "/Tool");
    new_run(cache);
    EXPECT_TRUE(exists(kept_file_of(cache)));
    for (const std::string &name : dead)
        EXPECT_FALSE(exists(place + name)) << name;
    EXPECT_TRUE(exists(live));
    unsigned long reads = read_count();
    EXPECT_EQ(lookup("tool", "leftover"), dir + "/Tool");
    EXPECT_EQ(read_count() - reads, 0u);

    close(done[1]);
    close(done[0]);
    int status;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    close(ready[0]);
    close(ready[1]);
}

// A run writes the file at most once, and not at all when it has nothing
// to add. When the listings of the directories a run looks in do not all
// fit, those that served it stay and the least used go: a later run reads
// no more than one without the file would.
TEST(KeptListings, ARunWritesOnceAndKeepsWhatItUses) {
    const std::string cache = root + "/cache-full";
    // Six directories of 900 names of 200 bytes: about 190 KB each, five
    // of which fill the file.
    const int dirs = 6;
    std::vector<std::string> names;
    for (int i = 0; i < 900; i++)
        names.push_back(std::to_string(100000 + i) + std::string(194, 'n'));
    for (int d = 0; d < dirs; d++)
        settled_dir("full" + std::to_string(d), names);
    auto scan = [&](std::vector<int> which) {
        unsigned long reads = read_count();
        for (int d : which)
            EXPECT_EQ(lookup("TOOL", "full" + std::to_string(d)),
                      root + "/d/full" + std::to_string(d) + "/TOOL");
        return read_count() - reads;
    };
    auto written = [&] {
        struct stat st;
        return stat(kept_file_of(cache).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    new_run(cache);
    EXPECT_EQ(scan({0, 1, 2, 3, 4, 5}), 6u);
    new_run(cache);
    const ino_t first = written();
    ASSERT_NE(first, ino_t(0));
    // Five served, the sixth read again, and nothing written: it cannot be
    // added without letting go of one that served.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        EXPECT_EQ(scan({0, 1, 2, 3, 4, 5}), 1u);
        new_run(cache);
        EXPECT_EQ(written(), first);
    }
    // A run that looks in fewer directories, one of them not kept: it is
    // added, and one that this run did not use goes.
    EXPECT_EQ(scan({0, 1, 5}), 1u);
    new_run(cache);
    EXPECT_NE(written(), first);
    EXPECT_EQ(scan({0, 1, 5}), 0u);
}

// On a file system whose times have whole seconds (ext4 with 128-byte
// inodes, as ext2 and ext3), a directory whose modification time was set
// back (tar, rsync -a, cp -a, touch -d) and which changes again within the
// same second keeps both its times: its listing must not have been kept.
TEST(KeptListings, AOneSecondFileSystemHidesNoChange) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file system";
    const std::string image = root + "/seconds.img", mount_point = root + "/seconds";
    make_dir(mount_point);
    if (system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mount_point +
                "' 2>/dev/null")
                   .c_str()) != 0)
        GTEST_SKIP() << "cannot make and mount a loop file system here";
    const std::string cache = root + "/cache-seconds";
    const std::u16string a = test_support::z_path(mount_point + "/a");
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
        SCOPED_TRACE(attempt);
        const std::string dir = mount_point + "/a";
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        make_dir(dir);
        // Start just after a second begins, so that what follows shares it.
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_nsec < 200000000)
                break;
            struct timespec pause = {0, 10000000};
            nanosleep(&pause, nullptr);
        }
        set_time(dir, 1000000000);
        new_run(cache);
        EXPECT_EQ(GetFileAttributesW((a + u"\\FOO.EXE").c_str()), INVALID_FILE_ATTRIBUTES);
        new_run(cache);
        struct stat before;
        ASSERT_EQ(stat(dir.c_str(), &before), 0);
        make_file(dir + "/foo.exe");
        set_time(dir, 1000000000);
        struct stat after;
        ASSERT_EQ(stat(dir.c_str(), &after), 0);
        same_second = after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                      after.st_mtim.tv_sec == before.st_mtim.tv_sec;
        // Seconds later too, a run sees the new file.
        for (int run = 0; run < 2; run++) {
            new_run(cache);
            EXPECT_EQ(GetFileAttributesW((a + u"\\FOO.EXE").c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
            EXPECT_EQ(vopa::unix_path_from_dos(a + u"\\FOO.EXE"), dir + "/foo.exe");
        }
    }
    EXPECT_TRUE(same_second) << "never within one second: the case was not shown";
    new_run(cache);
    EXPECT_EQ(system(("umount '" + mount_point + "'").c_str()), 0);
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
// that the changes within one second, several rounds, share one time, or
// one set back), or set back as if it had been unchanged for a while (a
// time it never had before), and then left until it has settled. After each change, a search as a
// new run makes it with the kept listings must answer exactly what one with a fresh read answers.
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
        // The time of a file system of whole seconds (set back, or the
        // second of the change), or one set back on a finer one, after
        // which the directory is left alone until it has settled.
        switch (rng() % 3) {
        case 0:
            set_time(dir, settled_base + ++settled_times);
            break;
        case 1:
            set_time(dir, time(nullptr));
            break;
        default:
            set_time(dir, settled_base + ++settled_times, 250000000);
            wait_until_settled(dir);
        }
        std::vector<std::string> names;
        for (int k = 0; k < 4; k++)
            names.push_back(pool[rng() % pool.size()]);
        new_run(cache);
        std::vector<std::string> kept = answers(dir_name, names);
        // And once more, now that this run may have kept what it read.
        new_run(cache);
        const unsigned long reads = read_count();
        std::vector<std::string> kept_again = answers(dir_name, names);
        served += read_count() == reads;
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
