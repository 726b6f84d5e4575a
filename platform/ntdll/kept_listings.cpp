// Directory listings kept between runs, so that a program started many times
// does not read the same directories each time. They live in one file per
// user, $XDG_CACHE_HOME/vopa/listings (~/.cache/vopa/listings when that is
// not set), which is where a user looks for what programs cache and may
// delete at any time.
//
// The file is treated as one another program may have planted:
// - nothing is created or written in a directory that the effective user
//   does not own, so that root running with a user's HOME leaves that home
//   as it was (and keeps nothing: root's own cache place is not where that
//   environment points, and the search works without the file);
// - the vopa directory is opened without following a link and checked by
//   its descriptor (the user's own, no group or other write) before the
//   file is opened relative to it, and the new file is written and renamed
//   in through the same descriptor: no path is looked up twice;
// - the file must be the user's own, private, on a local file system,
//   within its bound and whole (checksums over its table and each listing);
// - a new file has a random name and holds a lock while it is written, so
//   that a writer that was killed blocks no other and its leftover is
//   removed by the next writer.
// A listing in it serves only while its directory's device, inode,
// modification and status change times are what they were, and only if
// both times had settled when the directory was read. Every name that a
// listing gives is still confirmed by the lookup that uses it.
//
// The file is used where it lies: mapped, each listing's entries (offsets
// of its names) and names in place, checked once when first used. A run
// writes it at most once, at its end, and only when it has a listing to
// add: the listings that served the run stay, then those it read, then the
// others by their last use, as many as the bound holds.
#include "ntdll/ntdll.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#if defined(__x86_64__)
#if defined(__clang__)
// The C library's header spells its results as C's _Bool, which only GCC
// takes in C++.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#ifdef VOPA_LISTING_PROBES
#include "ntdll/listing_probes.h"
#endif

namespace {

using entry = vopa::directory_listing::entry;
static_assert(sizeof(entry) == 8);

// The file, the table of its listings, and one listing: bounded so that a
// file left full by directories long gone costs a run little (only the
// table is read whole; a listing's pages are touched when it is used).
constexpr size_t max_file_bytes = 1024 * 1024;
constexpr uint32_t max_records = 1024;
constexpr size_t max_listing_bytes = 256 * 1024; // entries and names

constexpr char magic[8] = {'V', 'O', 'P', 'A', 'L', 'S', '0', '4'};

struct file_header {
    char magic[8];
    uint64_t file_bytes;
    uint64_t checksum; // of the table
    uint32_t count;    // listings, in the table after the header
    uint32_t reserved;
};

// A listing in the table: its directory, when it was read, and where its
// entries and names lie in the file. The names of one listing lie one after
// the other, each ended by '\0'; an entry gives where one begins (within
// the listing's names) and its length.
struct record {
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec;
    int64_t ctime_sec, ctime_nsec;
    int64_t read_sec, read_nsec;
    int64_t used_sec;    // the last run that used it and wrote the file
    uint64_t checksum;   // of its entries and names
    uint32_t names;      // how many
    uint32_t entries_at; // the entries, then the index: heads, next
    uint32_t names_at;
    uint32_t names_bytes;
    uint32_t buckets; // of the index, a power of two
    uint32_t reserved;
};
static_assert(sizeof(record) == 104);

// The entries and the index after them: heads of the chains, one for each
// bucket, and the next entry of each entry's chain.
uint64_t entries_and_index_bytes(const record &r) {
    return uint64_t(r.names) * sizeof(entry) + 4 * (uint64_t(r.buckets) + r.names);
}

// A bucket for every two names: chains of one or two names mostly, and an
// index that the check at first use reads a third less of.
uint32_t buckets_for(size_t names) {
    uint32_t b = 1;
    while (2 * size_t(b) < names)
        b <<= 1;
    return b;
}

// The index of names with these keys: heads, then next; each chain in the
// order of the entries.
std::vector<uint32_t> index_of(const std::vector<uint32_t> &keys, uint32_t buckets) {
    std::vector<uint32_t> index(buckets + keys.size(), 0);
    for (size_t i = keys.size(); i-- > 0;) {
        const uint32_t b = keys[i] & (buckets - 1);
        index[buckets + i] = index[b];
        index[b] = uint32_t(i + 1);
    }
    return index;
}

struct dev_ino {
    uint64_t dev, ino;
    bool operator==(const dev_ino &o) const { return dev == o.dev && ino == o.ino; }
};

// The kept file as mapped.
struct mapping {
    const unsigned char *data = nullptr;
    size_t size = 0;
    mapping() = default;
    mapping(const mapping &) = delete;
    ~mapping() {
        if (data)
            munmap(const_cast<unsigned char *>(data), size);
    }
};

// A listing this run read that may be kept.
struct pending_listing {
    record r;
    std::shared_ptr<const vopa::directory_listing> listing;
};

// What this process knows of the kept file: the file as read, which of its
// listings served this run or were found stale, and the listings read to
// be offered to later runs.
struct kept_state {
    bool loaded = false;
    bool will_write = false; // registered for the end of the run
    std::shared_ptr<const mapping> file;
    const record *table = nullptr;
    uint32_t count = 0;
    std::vector<uint32_t> served; // indices in the table
    std::vector<uint32_t> stale;
    std::vector<pending_listing> pending;
    size_t pending_bytes = 0;
    uid_t euid = 0;
    pid_t pid = 0; // the process that read it: a forked copy writes nothing
};

std::mutex kept_lock;
kept_state kept;

// A checksum that catches a truncated or damaged file: CRC-32C in three
// lanes, eight bytes at a time and each word to the next lane in turn, so
// that the processor's crc32 instruction (whose result takes three cycles)
// works on three words at once; the bytes after the last whole round go to
// the first lane, and the lanes and the length are folded into one at the
// end. It guards against accidents, not against the user's own programs,
// which may write the file anyway. Processors without SSE 4.2 compute the
// same with tables.
struct crc32c_tables {
    uint32_t t[8][256];
    constexpr crc32c_tables() : t() {
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t c = b;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[0][b] = c;
        }
        for (int s = 1; s < 8; s++)
            for (uint32_t b = 0; b < 256; b++)
                t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xff];
    }
};
constexpr crc32c_tables crc_tables;

// The running CRC is kept in 64 bits, its upper half zero, as the
// instruction takes and gives it: no conversion stands between one step of
// a lane and the next.
struct crc_portable {
    static uint64_t word(uint64_t c, uint64_t w) {
        const auto &t = crc_tables.t;
        const uint64_t x = w ^ c;
        return t[7][x & 0xff] ^ t[6][(x >> 8) & 0xff] ^ t[5][(x >> 16) & 0xff] ^
               t[4][(x >> 24) & 0xff] ^ t[3][(x >> 32) & 0xff] ^ t[2][(x >> 40) & 0xff] ^
               t[1][(x >> 48) & 0xff] ^ t[0][x >> 56];
    }
    static uint64_t byte(uint64_t c, unsigned char b) {
        return (c >> 8) ^ crc_tables.t[0][(c ^ b) & 0xff];
    }
};

#if defined(__x86_64__)
struct crc_sse42 {
    __attribute__((target("sse4.2"))) static uint64_t word(uint64_t c, uint64_t w) {
        return __builtin_ia32_crc32di(c, w);
    }
    __attribute__((target("sse4.2"))) static uint64_t byte(uint64_t c, unsigned char b) {
        return __builtin_ia32_crc32qi(uint32_t(c), b);
    }
};
#endif

// Inlined into each of the two below, so that only the first is built for
// SSE 4.2.
template <typename crc>
inline __attribute__((always_inline)) uint64_t lanes_checksum(const unsigned char *p, size_t n,
                                                              uint64_t seed) {
    uint64_t h0 = ~uint32_t(seed), h1 = ~uint32_t(seed >> 32), h2 = ~0u;
    size_t i = 0;
    for (; i + 24 <= n; i += 24) {
        uint64_t w0, w1, w2;
        memcpy(&w0, p + i, sizeof w0);
        memcpy(&w1, p + i + 8, sizeof w1);
        memcpy(&w2, p + i + 16, sizeof w2);
        h0 = crc::word(h0, w0);
        h1 = crc::word(h1, w1);
        h2 = crc::word(h2, w2);
    }
    for (; i < n; i++)
        h0 = crc::byte(h0, p[i]);
    uint64_t out = crc::word(h0, (h1 << 32) | h2);
    return uint32_t(~crc::word(out, uint64_t(n)));
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint64_t checksum_sse42(const unsigned char *p, size_t n,
                                                          uint64_t seed) {
    return lanes_checksum<crc_sse42>(p, n, seed);
}
#endif

uint64_t checksum_portable(const unsigned char *p, size_t n, uint64_t seed) {
    return lanes_checksum<crc_portable>(p, n, seed);
}

// What the C library found when it asked the processor at its start: the
// compiler's own test would link in a start-up probe of its own, whose
// cpuid instructions a virtual machine traps, at every start.
bool have_sse42() {
#if defined(__x86_64__)
    return CPU_FEATURE_ACTIVE(SSE4_2);
#else
    return false;
#endif
}

uint64_t checksum(const unsigned char *p, size_t n, uint64_t seed = 0) {
#if defined(__x86_64__)
    if (have_sse42())
        return checksum_sse42(p, n, seed);
#endif
    return checksum_portable(p, n, seed);
}

uint64_t listing_checksum(const unsigned char *entries, size_t entries_bytes,
                          const unsigned char *names, size_t names_bytes) {
    return checksum(names, names_bytes, checksum(entries, entries_bytes));
}

// File systems whose times this machine sets itself. Network and
// user-space file systems (NFS, SMB, FUSE) may change under it without a
// time it can trust, and are never kept.
bool is_local(const struct statfs &fs) {
    switch ((unsigned long)fs.f_type) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case 0x2fc12fc1: // ZFS
    case 0xca451a4e: // bcachefs
        return true;
    default:
        return false;
    }
}

// Why a listing is not kept, for whoever asked for the listings channel's
// warnings: the system call, what it was made on, and its errno.
void warn_call(const char *function, const char *call, const char *what, int err) {
    const char *name = strerrorname_np(err);
    vopa::debug_log(vopa::debug_warn, "listings", function, "%s %s: %s\n", call, what,
                    name ? name : "unknown error");
}

// A directory opened for the kept file is the effective user's own: nothing
// is made in it otherwise.
bool owned(int fd, const char *what, struct stat &st) {
    if (fstat(fd, &st) != 0) {
        warn_call(__func__, "fstat", what, errno);
        return false;
    }
    if (st.st_uid != kept.euid) {
        vopa::debug_log(vopa::debug_warn, "listings", __func__,
                        "fstat %s: owned by uid %u, not by the effective user %u\n", what,
                        unsigned(st.st_uid), unsigned(kept.euid));
        return false;
    }
    return true;
}

// Opens the directory name in parent_fd (or, with AT_FDCWD, the absolute
// path name, whose directory is parent), making it first when create says
// so, it is missing, and the effective user owns the directory it goes in.
// -1 when there is none to use.
int open_or_make(int parent_fd, const std::string &parent, const char *name, bool create,
                 int follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow;
    int fd = openat(parent_fd, name, flags);
    if (fd >= 0)
        return fd;
    if (errno != ENOENT || !create) {
        if (create)
            warn_call(__func__, "openat", name, errno);
        return -1;
    }
    int up = parent_fd;
    const char *last = name;
    if (parent_fd == AT_FDCWD) {
        last = strrchr(name, '/') + 1;
        up = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) {
            warn_call(__func__, "open", parent.c_str(), errno);
            return -1;
        }
    }
    struct stat st;
    if (owned(up, parent.c_str(), st)) {
        if (mkdirat(up, last, 0700) != 0 && errno != EEXIST)
            warn_call(__func__, "mkdirat", name, errno);
        // What was just made is opened as itself, never through a link put
        // in its place.
        fd = openat(up, last, flags | O_NOFOLLOW);
        if (fd < 0)
            warn_call(__func__, "openat", name, errno);
    }
    if (up != parent_fd)
        close(up);
    return fd;
}

// The vopa directory of the kept file, opened and checked: the user's own,
// with no group or other write. With create, it (and the cache directory
// above it) is made where it is missing and the effective user owns the
// directory above. -1 when there is none to use.
int open_place(bool create) {
    const char *cache = getenv("XDG_CACHE_HOME");
    std::string base, parent;
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char *home = getenv("HOME");
        if (!home || home[0] != '/')
            return -1;
        base = std::string(home) + "/.cache";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    parent = base.substr(0, base.rfind('/'));
    if (parent.empty())
        parent = "/";
    int fd;
    if (!create) {
        // To read, the vopa directory alone is opened (not through a link
        // in its place) and checked.
        fd = open((base + "/vopa").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // The cache directory may be a link (to a larger disk, say): its
        // owner is what counts.
        int base_fd = open_or_make(AT_FDCWD, parent, base.c_str(), create, 0);
        if (base_fd < 0)
            return -1;
        fd = open_or_make(base_fd, base, "vopa", create, O_NOFOLLOW);
        close(base_fd);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (!owned(fd, "vopa", st)) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & 022) != 0) {
        vopa::debug_log(vopa::debug_warn, "listings", __func__,
                        "fstat vopa: mode %o lets others write\n", unsigned(st.st_mode & 0777));
        close(fd);
        return -1;
    }
    return fd;
}

// Maps the kept file and checks its header and table. A file that is not
// the user's own and private, not on a local file system, too large,
// truncated or damaged is as good as none: it is replaced at the next write.
void load() {
    kept.loaded = true;
    kept.euid = vopa::effective_uid();
    int dir = open_place(false);
    if (dir < 0)
        return;
    int fd = openat(dir, "listings", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return;
    struct stat st;
    struct statfs fs;
    bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kept.euid &&
                (st.st_mode & 077) == 0 && size_t(st.st_size) >= sizeof(file_header) &&
                size_t(st.st_size) <= max_file_bytes && fstatfs(fd, &fs) == 0 && is_local(fs);
    void *data =
        good ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (data == MAP_FAILED)
        return;
    auto file = std::make_shared<mapping>();
    file->data = static_cast<const unsigned char *>(data);
    file->size = size_t(st.st_size);
    file_header h;
    memcpy(&h, file->data, sizeof h);
    const size_t table_bytes = size_t(h.count) * sizeof(record);
    if (memcmp(h.magic, magic, sizeof magic) != 0 || h.file_bytes != file->size ||
        h.count > max_records || sizeof h + table_bytes > file->size ||
        h.checksum != checksum(file->data + sizeof h, table_bytes))
        return;
    kept.file = std::move(file);
    kept.table = reinterpret_cast<const record *>(kept.file->data + sizeof h);
    kept.count = h.count;
}

// Sixteen bytes, or four 32-bit words, at a time: the checks of a listing
// pass over all of it at its first use, so they are written as
// straight-line vector operations (SSE2 on x86-64) that accumulate what
// they find, with no branch per name.
typedef unsigned char bytes16 __attribute__((vector_size(16)));
typedef uint32_t words4 __attribute__((vector_size(16)));

template <typename V> V load_vector(const void *p) {
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}

// What a pass over a listing's names finds: how many '\0', whether any '/'
// and whether any byte outside ASCII.
struct names_scan {
    uint64_t zeros = 0;
    bool slash = false, high = false;
};

names_scan scan_names(const unsigned char *names, size_t n) {
    names_scan s;
    bytes16 high = {}, slash = {}, counts = {};
    unsigned rounds = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const bytes16 w = load_vector<bytes16>(names + i);
        high |= w;
        slash |= bytes16(w == '/');
        counts -= bytes16(w == 0); // each match is -1
        // A byte counter holds 255 matches.
        if (++rounds == 255) {
            for (int lane = 0; lane < 16; lane++)
                s.zeros += counts[lane];
            counts = bytes16{};
            rounds = 0;
        }
    }
    for (int lane = 0; lane < 16; lane++)
        s.zeros += counts[lane];
    unsigned char any_high = 0, any_slash = 0;
    for (int lane = 0; lane < 16; lane++) {
        any_high |= high[lane];
        any_slash |= slash[lane];
    }
    for (; i < n; i++) {
        any_high |= names[i];
        any_slash |= names[i] == '/';
        s.zeros += names[i] == 0;
    }
    s.high = (any_high & 0x80) != 0;
    s.slash = any_slash != 0;
    return s;
}

// Over n words of an index: how many are not 0, and whether any is above
// most.
struct words_scan {
    uint64_t nonzero = 0;
    bool beyond = false;
};

words_scan scan_words(const uint32_t *words, size_t n, uint32_t most) {
    words_scan s;
    words4 nonzero = {}, beyond = {};
    const words4 limit = {most, most, most, most};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const words4 w = load_vector<words4>(words + i);
        nonzero -= words4(w != 0); // each match is all ones, -1
        beyond |= words4(w > limit);
    }
    for (int lane = 0; lane < 4; lane++) {
        s.nonzero += nonzero[lane];
        s.beyond |= beyond[lane] != 0;
    }
    for (; i < n; i++) {
        s.nonzero += words[i] != 0;
        s.beyond |= words[i] > most;
    }
    return s;
}

// The entries as words: start, length, ASCII mark and a reserved byte, from
// the lowest bits up.
typedef uint64_t words2 __attribute__((vector_size(16)));

// Whether entries lay names of 1 to 255 bytes one after the other, each
// with a byte after it for its '\0', from the first byte of the names to
// the last: each entry begins where the one before it ends. Two entries at
// a time, each against the one before it; what is found is gathered, not
// acted on, so that a good listing costs no branch per entry.
bool entries_tile(const entry *entries, uint32_t count, uint64_t names_bytes) {
    if (count == 0)
        return names_bytes == 0;
    const words2 start_mask = {0xffffffffu, 0xffffffffu}, one = {1, 1};
    auto start_of = [](uint64_t w) { return w & 0xffffffffu; };
    auto length_of = [](uint64_t w) { return (w >> 32) & 0xffffu; };
    auto after = [&](uint64_t w) { return start_of(w) + length_of(w) + 1; };
    // A length is good when neither it less one (for 0) nor it (for 256
    // and up) has a bit above the lowest eight.
    auto bad_length = [&](uint64_t w) { return ((length_of(w) - 1) | length_of(w)) >> 8; };
    uint64_t first;
    memcpy(&first, &entries[0], sizeof first);
    uint64_t bad = start_of(first) | bad_length(first);
    words2 bad2 = {};
    uint32_t i = 1;
    for (; i + 2 <= count; i += 2) {
        const words2 w = load_vector<words2>(&entries[i]);
        const words2 before = load_vector<words2>(&entries[i - 1]);
        const words2 length = (w >> 32) & 0xffffu;
        const words2 expected = (before & start_mask) + ((before >> 32) & 0xffffu) + one;
        bad2 |= ((w & start_mask) ^ expected) | (((length - one) | length) >> 8);
    }
    bad |= bad2[0] | bad2[1];
    for (; i < count; i++) {
        uint64_t w, before;
        memcpy(&w, &entries[i], sizeof w);
        memcpy(&before, &entries[i - 1], sizeof before);
        bad |= (start_of(w) ^ after(before)) | bad_length(w);
    }
    uint64_t last;
    memcpy(&last, &entries[count - 1], sizeof last);
    return !bad && after(last) == names_bytes;
}

// Whether a record's entries and names lie in the file, are whole, and
// make names a directory can hold: 1 to 255 bytes each, one after the
// other as the writer lays them, each ended by the only '\0' it has, no
// '/', marked ASCII as it is. Checked when the listing is first used, in
// passes that look at every entry and byte without stopping at the first
// fault (a good listing, the usual case, is looked at whole anyway).
bool listing_holds(const record &r) {
    const size_t table_end = sizeof(file_header) + size_t(kept.count) * sizeof(record);
    const uint64_t entries_bytes = uint64_t(r.names) * sizeof(entry);
    const size_t size = kept.file->size;
    if (r.mtime_nsec < 0 || r.mtime_nsec >= 1000000000 || r.ctime_nsec < 0 ||
        r.ctime_nsec >= 1000000000 || r.read_nsec < 0 || r.read_nsec >= 1000000000 ||
        r.entries_at % alignof(entry) != 0 || r.entries_at < table_end || r.buckets == 0 ||
        (r.buckets & (r.buckets - 1)) != 0 || r.buckets > max_listing_bytes ||
        r.entries_at + entries_and_index_bytes(r) > size || r.names_at < table_end ||
        uint64_t(r.names_at) + r.names_bytes > size ||
        entries_and_index_bytes(r) + r.names_bytes > max_listing_bytes ||
        (r.names_bytes == 0) != (r.names == 0))
        return false;
    const unsigned char *base = kept.file->data;
    if (listing_checksum(base + r.entries_at, entries_and_index_bytes(r), base + r.names_at,
                         r.names_bytes) != r.checksum)
        return false;
    const entry *entries = reinterpret_cast<const entry *>(base + r.entries_at);
    const unsigned char *names = base + r.names_at;
    if (!entries_tile(entries, r.names, r.names_bytes))
        return false;
    // Each name's '\0' where its length says (within the names, as the
    // tiling showed), and whether all are marked ASCII.
    unsigned char terminators = 0;
    unsigned all_ascii = 1;
    for (uint32_t i = 0; i < r.names; i++) {
        terminators |= names[size_t(entries[i].start) + entries[i].length];
        all_ascii &= entries[i].ascii;
    }
    if (terminators)
        return false;
    // As many '\0' as names (so none within one), no '/', and whether any
    // byte is outside ASCII.
    const names_scan scan = scan_names(names, r.names_bytes);
    if (scan.zeros != r.names || scan.slash)
        return false;
    if (!scan.high) {
        if (!all_ascii)
            return false;
    } else {
        for (uint32_t k = 0; k < r.names; k++) {
            const entry &e = entries[k];
            bool ascii = true;
            for (size_t j = e.start; j < size_t(e.start) + e.length; j++)
                ascii &= names[j] < 0x80;
            if (e.ascii != ascii)
                return false;
        }
    }
    // The index refers to entries only, and each chain ends: as many chains
    // as ends. Whether each entry is in the chain of its own key is not
    // checked (it would cost a pass as long as reading the directory): a
    // name filed elsewhere, or twice, can only be missed or be looked at
    // twice, never be given wrongly, and only a program that set the
    // checksums to fit can file it so. (A walk of a chain stops after as
    // many steps as there are entries.)
    const uint32_t *heads = reinterpret_cast<const uint32_t *>(base + r.entries_at + entries_bytes);
    const words_scan chains = scan_words(heads, r.buckets, r.names);
    const words_scan links = scan_words(heads + r.buckets, r.names, r.names);
    return !chains.beyond && !links.beyond && chains.nonzero == r.names - links.nonzero;
}

// Registers the write for the end of the run, once.
void write_at_end() {
    if (kept.will_write)
        return;
    kept.will_write = true;
    kept.pid = getpid();
    atexit(vopa::write_kept_listings);
}

// A small buffer in front of write(), so that a file of many pieces costs
// few system calls and no copy of the whole.
struct file_writer {
    int fd;
    char buffer[16 * 1024];
    size_t used = 0;
    int err = 0;
    void flush() {
        for (size_t done = 0; !err && done < used;) {
            ssize_t n = write(fd, buffer + done, used - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                err = n < 0 ? errno : EIO;
            else
                done += size_t(n);
        }
        used = 0;
    }
    void add(const void *data, size_t size) {
        const char *p = static_cast<const char *>(data);
        while (size && !err) {
            if (used == sizeof buffer)
                flush();
            size_t n = std::min(size, sizeof buffer - used);
            memcpy(buffer + used, p, n);
            used += n;
            p += n;
            size -= n;
        }
    }
    void pad_to(size_t multiple, size_t &offset) {
        static const char zeros[8] = {};
        size_t pad = (multiple - offset % multiple) % multiple;
        add(zeros, pad);
        offset += pad;
    }
};

// One listing of the new file: its record, and where its entries and names
// come from (the old file, or a listing read by this run).
struct listing_source {
    record r;
    const unsigned char *entries; // the old file's, or null: made from listing
    const unsigned char *names;
    std::shared_ptr<const vopa::directory_listing> listing;
    std::vector<entry> made;     // entries of a read listing, within its names
    std::vector<uint32_t> index; // and its index
};

// The entries and names area of a listing read by this run: its names are
// in chunks, laid out as the file lays them one after the other.
void lay_out(listing_source &s) {
    const vopa::directory_listing &l = *s.listing;
    s.made.reserve(l.entries().size());
    uint32_t at = 0;
    std::vector<uint32_t> keys;
    keys.reserve(l.entries().size());
    for (size_t i = 0; i < l.entries().size(); i++) {
        entry e = l.entries()[i];
        e.start = at;
        e.reserved = 0;
        s.made.push_back(e);
        at += e.length + 1u;
        keys.push_back(vopa::name_stem_key(l.name(i)));
    }
    s.r.names = uint32_t(s.made.size());
    s.r.names_bytes = at;
    s.r.buckets = buckets_for(s.made.size());
    s.index = index_of(keys, s.r.buckets);
    s.r.checksum = 0;
}

// The leftovers of writers that are gone: a new file that no process holds
// locked, and that is older than a writer takes.
void remove_leftovers(int dir, const std::string &own) {
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    time_t now = time(nullptr);
    for (;;) {
        ssize_t n = getdents64(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const char *rec = buffer + at;
            unsigned short length;
            memcpy(&length, rec + offsetof(struct dirent64, d_reclen), sizeof length);
            at += length;
            std::string_view name(rec + offsetof(struct dirent64, d_name));
            if (name.size() < 14 || name.substr(0, 9) != "listings." ||
                name.substr(name.size() - 4) != ".new" || name == own)
                continue;
            std::string path(name);
            int old = openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (old < 0)
                continue;
            struct stat st;
            if (fstat(old, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < now - 2 &&
                flock(old, LOCK_EX | LOCK_NB) == 0)
                unlinkat(dir, path.c_str(), 0);
            close(old);
        }
    }
    close(fd);
}

// Writes the new file through the checked directory: a new file of a
// random name, locked while it is written, renamed over the old one, so
// that a reader sees the old file or the new one whole.
void write_file(std::vector<listing_source> &sources) {
    int dir = open_place(true);
    if (dir < 0)
        return;
    std::string name;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
        uint64_t random;
        if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            random = uint64_t(vopa::nanoseconds(now.tv_sec, now.tv_nsec)) ^ uint64_t(getpid());
        }
        char part[17];
        for (int i = 0; i < 16; i++)
            part[i] = "0123456789abcdef"[(random >> (4 * i)) & 15];
        part[16] = 0;
        name = std::string("listings.") + part + ".new";
        fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        warn_call(__func__, "openat", name.c_str(), errno);
        close(dir);
        return;
    }
    flock(fd, LOCK_EX);

    // Where each listing goes: the table after the header, then each
    // listing's entries and names, each on an 8-byte boundary.
    file_header h = {};
    memcpy(h.magic, magic, sizeof magic);
    h.count = uint32_t(sources.size());
    size_t offset = sizeof h + sources.size() * sizeof(record);
    std::vector<record> table;
    table.reserve(sources.size());
    for (listing_source &s : sources) {
        record r = s.r;
        const size_t entries_bytes = size_t(entries_and_index_bytes(r));
        r.entries_at = uint32_t(offset);
        r.names_at = uint32_t(offset + entries_bytes);
        offset += entries_bytes + r.names_bytes;
        offset += (8 - offset % 8) % 8;
        if (s.listing) {
            // A read listing's names are in its chunks: its checksum is
            // taken over them as they will lie in the file.
            std::string names;
            names.reserve(r.names_bytes);
            for (size_t i = 0; i < s.listing->entries().size(); i++) {
                names += s.listing->name(i);
                names += '\0';
            }
            std::string entries(reinterpret_cast<const char *>(s.made.data()),
                                s.made.size() * sizeof(entry));
            entries.append(reinterpret_cast<const char *>(s.index.data()),
                           s.index.size() * sizeof(uint32_t));
            r.checksum = listing_checksum(
                reinterpret_cast<const unsigned char *>(entries.data()), entries.size(),
                reinterpret_cast<const unsigned char *>(names.data()), names.size());
        }
        table.push_back(r);
    }
    h.file_bytes = offset;
    h.checksum = checksum(reinterpret_cast<const unsigned char *>(table.data()),
                          table.size() * sizeof(record));

    file_writer out{fd, {}};
    out.add(&h, sizeof h);
    out.add(table.data(), table.size() * sizeof(record));
    size_t at = sizeof h + table.size() * sizeof(record);
    for (size_t i = 0; i < sources.size(); i++) {
        const listing_source &s = sources[i];
        const size_t entries_bytes = size_t(entries_and_index_bytes(s.r));
        if (s.listing) {
            out.add(s.made.data(), s.made.size() * sizeof(entry));
            out.add(s.index.data(), s.index.size() * sizeof(uint32_t));
            for (size_t n = 0; n < s.listing->entries().size(); n++) {
                std::string_view name = s.listing->name(n);
                out.add(name.data(), name.size());
                out.add("", 1);
            }
        } else {
            out.add(s.entries, entries_bytes);
            out.add(s.names, s.r.names_bytes);
        }
        at += entries_bytes + s.r.names_bytes;
        out.pad_to(8, at);
    }
    out.flush();
    int err = out.err;
    if (close(fd) != 0 && !err)
        err = errno;
    if (err) {
        warn_call(__func__, "write", name.c_str(), err);
        unlinkat(dir, name.c_str(), 0);
    } else if (renameat(dir, name.c_str(), dir, "listings") != 0) {
        warn_call(__func__, "renameat", name.c_str(), errno);
        unlinkat(dir, name.c_str(), 0);
    }
    remove_leftovers(dir, name);
    close(dir);
}

} // namespace

namespace vopa {

std::shared_ptr<const directory_listing> kept_listing_of(const struct stat &st,
                                                         struct timespec &read_at) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    const dev_ino key = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    uint32_t index = 0;
    while (index < kept.count && !(dev_ino{kept.table[index].dev, kept.table[index].ino} == key))
        index++;
    if (index == kept.count)
        return nullptr;
    record r;
    memcpy(&r, &kept.table[index], sizeof r);
    // Both times as they were, and both settled before the read, also as
    // this run sees them: a time put back (tar, cp -a, touch -d) cannot
    // hide a change, since the status change time moves with it.
    if (nanoseconds(r.mtime_sec, r.mtime_nsec) !=
            nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) ||
        nanoseconds(r.ctime_sec, r.ctime_nsec) !=
            nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) ||
        !listing_settled(nanoseconds(r.read_sec, r.read_nsec),
                         nanoseconds(r.mtime_sec, r.mtime_nsec),
                         nanoseconds(r.ctime_sec, r.ctime_nsec)) ||
        !listing_holds(r)) {
        kept.stale.push_back(index);
        return nullptr;
    }
    auto listing = std::make_shared<directory_listing>();
    listing->file = kept.file;
    listing->kept_entries = reinterpret_cast<const entry *>(kept.file->data + r.entries_at);
    listing->kept_names = reinterpret_cast<const char *>(kept.file->data + r.names_at);
    listing->kept_count = r.names;
    listing->kept_heads = reinterpret_cast<const uint32_t *>(kept.file->data + r.entries_at +
                                                             size_t(r.names) * sizeof(entry));
    listing->kept_next = listing->kept_heads + r.buckets;
    listing->kept_buckets = r.buckets;
    listing->bytes = sizeof(directory_listing) + size_t(entries_and_index_bytes(r)) + r.names_bytes;
    read_at.tv_sec = time_t(r.read_sec);
    read_at.tv_nsec = long(r.read_nsec);
    kept.served.push_back(index);
    return listing;
}

void keep_listing_between_runs(int dir_fd, const struct stat &st, const struct timespec &read_at,
                               std::shared_ptr<const directory_listing> listing) {
    // A directory changed lately may change again within the same tick of
    // its clock: only a settled one is kept.
    if (!listing_settled(nanoseconds(read_at.tv_sec, read_at.tv_nsec),
                         nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                         nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)))
        return;
    size_t bytes = 0;
    for (const directory_listing::entry &e : listing->entries())
        bytes += sizeof(entry) + 8 + e.length + 1u; // with its place in the index
    if (bytes > max_listing_bytes)
        return;
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) != 0 || !is_local(fs))
        return;
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    // What cannot fit the file is not held for it.
    if (kept.pending_bytes + bytes > max_file_bytes)
        return;
    pending_listing p = {};
    p.r.dev = uint64_t(st.st_dev);
    p.r.ino = uint64_t(st.st_ino);
    p.r.mtime_sec = st.st_mtim.tv_sec;
    p.r.mtime_nsec = st.st_mtim.tv_nsec;
    p.r.ctime_sec = st.st_ctim.tv_sec;
    p.r.ctime_nsec = st.st_ctim.tv_nsec;
    p.r.read_sec = read_at.tv_sec;
    p.r.read_nsec = read_at.tv_nsec;
    p.listing = std::move(listing);
    kept.pending.push_back(std::move(p));
    kept.pending_bytes += bytes;
    write_at_end();
}

void write_kept_listings() {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.will_write || kept.pending.empty() || kept.pid != getpid())
        return;
    kept.will_write = false;
    const time_t now = time(nullptr);
    std::vector<listing_source> sources;
    std::vector<dev_ino> taken;
    size_t bytes = sizeof(file_header);
    auto fits = [&](const record &r) {
        const size_t size = sizeof(record) + size_t(entries_and_index_bytes(r)) + r.names_bytes + 8;
        if (sources.size() >= max_records || bytes + size > max_file_bytes ||
            std::find(taken.begin(), taken.end(), dev_ino{r.dev, r.ino}) != taken.end())
            return false;
        bytes += size;
        taken.push_back({r.dev, r.ino});
        return true;
    };
    auto old_source = [&](uint32_t index) {
        listing_source s = {};
        memcpy(&s.r, &kept.table[index], sizeof s.r);
        s.entries = kept.file->data + s.r.entries_at;
        s.names = kept.file->data + s.r.names_at;
        return s;
    };
    // The listings that served this run stay: they fitted before.
    for (uint32_t index : kept.served) {
        listing_source s = old_source(index);
        if (fits(s.r)) {
            s.r.used_sec = now;
            sources.push_back(std::move(s));
        }
    }
    // Then those this run read, in the order it read them.
    bool added = false;
    for (pending_listing &p : kept.pending) {
        listing_source s = {};
        s.r = p.r;
        s.listing = p.listing;
        lay_out(s);
        if (fits(s.r)) {
            s.r.used_sec = now;
            sources.push_back(std::move(s));
            added = true;
        }
    }
    // Nothing to add: the file stays as it is, however full.
    if (!added)
        return;
    // Then the others, the most lately used first; a stale one goes.
    std::vector<uint32_t> others;
    for (uint32_t index = 0; index < kept.count; index++)
        if (std::find(kept.stale.begin(), kept.stale.end(), index) == kept.stale.end())
            others.push_back(index);
    std::stable_sort(others.begin(), others.end(), [](uint32_t a, uint32_t b) {
        return kept.table[a].used_sec > kept.table[b].used_sec;
    });
    for (uint32_t index : others) {
        listing_source s = old_source(index);
        // An old record whose listing does not hold is not copied.
        if (!listing_holds(s.r))
            continue;
        if (fits(s.r))
            sources.push_back(std::move(s));
    }
    write_file(sources);
}

// One unit of a stem into its key: upcased (in ASCII, where most names
// are, without the table), then mixed in.
inline uint64_t mix_unit(uint64_t h, char16_t c) {
    const char16_t u = c < 0x80 ? char16_t(ascii_upcase(char(c))) : upcase(c);
    return (h ^ u) * 0x100000001B3ULL;
}
constexpr uint64_t key_seed = 0xCBF29CE484222325ULL;
inline uint32_t key_of(uint64_t h) {
    return uint32_t(h ^ (h >> 32));
}

uint32_t stem_key(std::u16string_view stem) {
    uint64_t h = key_seed;
    for (char16_t c : stem)
        h = mix_unit(h, c);
    return key_of(h);
}

uint32_t name_stem_key(std::string_view unix_name) {
    // Bytes in ASCII are units of the Windows name as they are, but for
    // the characters a Windows name maps; the first '.' ends the stem.
    uint64_t h = key_seed;
    for (char c : unix_name) {
        if ((unsigned char)c >= 0x80) {
            std::u16string wide = dos_name_from_unix(unix_name);
            return stem_key(std::u16string_view(wide).substr(0, wide.find(u'.')));
        }
        if (c == '.')
            break;
        h = mix_unit(h, dos_name_char(char16_t(c)));
    }
    return key_of(h);
}

std::optional<std::u16string_view> pattern_stem(std::u16string_view pattern) {
    const std::u16string_view literal = pattern.substr(0, pattern.find_first_of(u"*?"));
    const size_t dot = literal.find(u'.');
    if (dot == literal.npos || literal.size() == pattern.size())
        return std::nullopt;
    return literal.substr(0, dot);
}

uid_t effective_uid() {
    static const uid_t uid = geteuid();
    return uid;
}

bool have_kept_listings() {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    return kept.count > 0;
}

} // namespace vopa

#ifdef VOPA_LISTING_PROBES

namespace vopa::probes {

void forget_kept_file() {
    std::lock_guard<std::mutex> guard(kept_lock);
    kept = kept_state();
}

kept_record_image record_for(const struct stat &st, const std::vector<std::string> &names) {
    kept_record_image r;
    r.dev = uint64_t(st.st_dev);
    r.ino = uint64_t(st.st_ino);
    r.mtime_sec = st.st_mtim.tv_sec;
    r.mtime_nsec = st.st_mtim.tv_nsec;
    r.ctime_sec = st.st_ctim.tv_sec;
    r.ctime_nsec = st.st_ctim.tv_nsec;
    r.read_sec = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 3600;
    for (const std::string &name : names) {
        r.names += name;
        r.names += '\0';
    }
    r.entries = entries_of(r.names);
    return r;
}

std::vector<directory_listing::entry> entries_of(std::string_view names) {
    std::vector<directory_listing::entry> entries;
    size_t start = 0;
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i])
            continue;
        std::string_view name = names.substr(start, i - start);
        entries.push_back({uint32_t(start), uint16_t(name.size()), uint8_t(is_ascii(name)), 0});
        start = i + 1;
    }
    return entries;
}

std::string kept_file_image(const std::vector<kept_record_image> &records) {
    std::string table, data;
    const size_t data_at = sizeof(file_header) + records.size() * sizeof(record);
    for (const kept_record_image &image : records) {
        record r = {};
        r.dev = image.dev;
        r.ino = image.ino;
        r.mtime_sec = image.mtime_sec;
        r.mtime_nsec = image.mtime_nsec;
        r.ctime_sec = image.ctime_sec;
        r.ctime_nsec = image.ctime_nsec;
        r.read_sec = image.read_sec;
        r.read_nsec = image.read_nsec;
        r.names = uint32_t(image.entries.size());
        r.names_bytes = uint32_t(image.names.size());
        r.entries_at = uint32_t(data_at + data.size());
        data.append(reinterpret_cast<const char *>(image.entries.data()),
                    image.entries.size() * sizeof(entry));
        // Each name filed by its key, where it lies within the names.
        std::vector<uint32_t> keys;
        for (const entry &e : image.entries)
            keys.push_back(
                uint64_t(e.start) + e.length <= image.names.size()
                    ? name_stem_key(std::string_view(image.names).substr(e.start, e.length))
                    : 0);
        r.buckets = buckets_for(keys.size());
        const std::vector<uint32_t> index = index_of(keys, r.buckets);
        data.append(reinterpret_cast<const char *>(index.data()), index.size() * sizeof(uint32_t));
        r.names_at = uint32_t(data_at + data.size());
        data += image.names;
        data.resize((data.size() + 7) / 8 * 8);
        table.append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    file_header h = {};
    memcpy(h.magic, magic, sizeof magic);
    h.count = uint32_t(records.size());
    std::string file(reinterpret_cast<const char *>(&h), sizeof h);
    return sealed_kept_file(file + table + data);
}

std::string sealed_kept_file(std::string bytes) {
    if (bytes.size() < sizeof(file_header))
        bytes.resize(sizeof(file_header));
    file_header h;
    memcpy(&h, bytes.data(), sizeof h);
    memcpy(h.magic, magic, sizeof magic);
    h.file_bytes = bytes.size();
    const size_t most = (bytes.size() - sizeof h) / sizeof(record);
    if (h.count > most)
        h.count = uint32_t(most);
    auto *data = reinterpret_cast<unsigned char *>(bytes.data());
    for (uint32_t i = 0; i < h.count; i++) {
        record r;
        memcpy(&r, data + sizeof h + i * sizeof r, sizeof r);
        const uint64_t entries_bytes = entries_and_index_bytes(r);
        if (r.entries_at + entries_bytes > bytes.size() ||
            uint64_t(r.names_at) + r.names_bytes > bytes.size())
            continue;
        r.checksum =
            listing_checksum(data + r.entries_at, entries_bytes, data + r.names_at, r.names_bytes);
        memcpy(data + sizeof h + i * sizeof r, &r, sizeof r);
    }
    h.checksum = checksum(data + sizeof h, size_t(h.count) * sizeof(record));
    memcpy(data, &h, sizeof h);
    return bytes;
}

size_t kept_header_bytes() {
    return sizeof(file_header);
}

size_t kept_record_bytes() {
    return sizeof(record);
}

uint64_t kept_checksum(std::string_view bytes, uint64_t seed, bool by_tables) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    return by_tables ? checksum_portable(p, bytes.size(), seed) : checksum(p, bytes.size(), seed);
}

bool kept_checksum_by_instruction() {
    return have_sse42();
}

} // namespace vopa::probes

#endif
