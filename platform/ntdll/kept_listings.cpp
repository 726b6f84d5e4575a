// Directory listings kept between runs, so that a program started many times
// does not read the same directories each time. They live in one file per
// user, $XDG_CACHE_HOME/vopa/listings (~/.cache/vopa/listings when that is
// not set), which is where a user looks for what programs cache and may
// delete at any time. The file is trusted only as far as it can be checked:
// it must be the user's own, private, on a local file system, and whole (a
// checksum). A listing in it serves only while its directory's device,
// inode, modification time and status change time are what they were, and
// only if the modification time was older than the clock's granularity when
// the directory was read, so that no change can hide behind an equal time.
// Every name that a listing gives is still confirmed by the lookup that
// uses it. Where no such file can be read or written, lookups read
// directories as they always did.
#include "ntdll/ntdll.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

// The whole file, and a listing in it: bounded so that reading and checking
// the file costs a fraction of reading the directories it stands for
// (/usr/bin's 1,349 names take 16 KiB).
constexpr size_t max_file_bytes = 64 * 1024;
constexpr size_t max_listing_names_bytes = 56 * 1024;

constexpr char magic[8] = {'V', 'O', 'P', 'A', 'L', 'S', '0', '2'};

struct file_header {
    char magic[8];
    uint64_t body_bytes;
    uint64_t checksum; // of the body
    uint32_t count;    // listings
    uint32_t reserved;
};

struct record_header {
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec;
    int64_t read_sec, read_nsec;
    int64_t ctime_sec, ctime_nsec;
    uint32_t names;       // how many
    uint32_t names_bytes; // each name with its '\0'
};

struct dev_ino {
    uint64_t dev, ino;
    bool operator==(const dev_ino &o) const { return dev == o.dev && ino == o.ino; }
};

// The kept file as read, and the listings of it that this process used,
// which a new file keeps before the others.
struct kept_file {
    bool loaded = false;
    std::string place; // the directory of the file; empty: none
    std::string body;
    uint32_t count = 0;
    std::vector<dev_ino> used;
};

std::mutex kept_lock;
kept_file kept;

// A checksum that catches a truncated or damaged file, eight bytes at a
// time (it guards against accidents, not against the user's own programs).
uint64_t checksum(std::string_view bytes) {
    uint64_t h = 1469598103934665603ULL ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); i++)
        h = (h ^ (unsigned char)bytes[i]) * 1099511628211ULL;
    return h;
}

// File systems whose modification times this machine sets itself. Network
// and user-space file systems (NFS, SMB, FUSE) may change under it without
// a time it can trust, and are never kept.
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

// $XDG_CACHE_HOME/vopa, or ~/.cache/vopa; empty when neither names an
// absolute directory.
std::string place_of_kept_file() {
    const char *cache = getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char *home = getenv("HOME");
        if (!home || home[0] != '/')
            return std::string();
        base = std::string(home) + "/.cache";
    }
    return base + "/vopa";
}

// Whether the listings in body are framed as a whole: each record and its
// names within the body, the times in range. The names of a listing are
// checked when it is used (kept_listing_of).
bool parse(const std::string &body, uint32_t count) {
    size_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        record_header r;
        if (body.size() - offset < sizeof r)
            return false;
        memcpy(&r, body.data() + offset, sizeof r);
        size_t names_at = offset + sizeof r;
        if (r.names_bytes > body.size() - names_at || r.names_bytes > max_listing_names_bytes ||
            r.mtime_nsec < 0 || r.mtime_nsec >= 1000000000 || r.read_nsec < 0 ||
            r.read_nsec >= 1000000000 || r.ctime_nsec < 0 || r.ctime_nsec >= 1000000000)
            return false;
        offset = names_at + r.names_bytes;
    }
    return offset == body.size();
}

// Reads the kept file once per process. A file that is not the user's own
// and private, not on a local file system, too large, truncated or damaged
// is as good as none: it is replaced at the next write.
void load() {
    kept.loaded = true;
    kept.place = place_of_kept_file();
    if (kept.place.empty())
        return;
    std::string path = kept.place + "/listings";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    struct statfs fs;
    file_header h;
    std::string body;
    bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & 077) == 0 && size_t(st.st_size) >= sizeof h &&
                size_t(st.st_size) <= max_file_bytes && fstatfs(fd, &fs) == 0 && is_local(fs);
    if (good) {
        body.resize(size_t(st.st_size));
        ssize_t n = pread(fd, body.data(), body.size(), 0);
        good = n == st.st_size;
        if (good) {
            // The header off in place: no second copy of the file.
            memcpy(&h, body.data(), sizeof h);
            body.erase(0, sizeof h);
            good = memcmp(h.magic, magic, sizeof magic) == 0 && h.body_bytes == body.size() &&
                   h.checksum == checksum(body);
        }
    }
    close(fd);
    if (good && parse(body, h.count)) {
        kept.body = std::move(body);
        kept.count = h.count;
    }
}

// Where the listing of a directory begins in the kept file; npos when it
// holds none. A walk over the records: they are few, and a table of them
// would cost more to make than the walks of one run.
size_t record_of(dev_ino key) {
    for (size_t offset = 0; offset < kept.body.size();) {
        record_header r;
        memcpy(&r, kept.body.data() + offset, sizeof r);
        if (r.dev == key.dev && r.ino == key.ino)
            return offset;
        offset += sizeof r + r.names_bytes;
    }
    return std::string::npos;
}

long long nanoseconds(int64_t sec, int64_t nsec) {
    return sec * 1000000000LL + nsec;
}

// Writes the file anew, atomically: a private file of its own, renamed over
// the old one, so that a reader sees the old file or the new one whole.
bool write_kept(const std::string &body, uint32_t count) {
    mkdir(kept.place.substr(0, kept.place.rfind('/')).c_str(), 0700);
    mkdir(kept.place.c_str(), 0700);
    struct stat st;
    if (lstat(kept.place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0)
        return false;
    std::string temporary = kept.place + "/listings." + std::to_string(getpid()) + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string data = vopa::kept_file_image(body, count);
    bool good = true;
    for (size_t done = 0; good && done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        good = n > 0;
        if (good)
            done += size_t(n);
    }
    good = close(fd) == 0 && good;
    if (good && rename(temporary.c_str(), (kept.place + "/listings").c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

} // namespace

namespace vopa {

std::string kept_file_image(std::string_view body, uint32_t count) {
    file_header h = {};
    memcpy(h.magic, magic, sizeof magic);
    h.body_bytes = body.size();
    h.checksum = checksum(body);
    h.count = count;
    std::string data(reinterpret_cast<const char *>(&h), sizeof h);
    data += body;
    return data;
}

std::shared_ptr<directory_listing> kept_listing_of(const struct stat &st,
                                                   struct timespec &read_at) {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    const dev_ino key = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    const size_t at = record_of(key);
    if (at == std::string::npos)
        return nullptr;
    record_header r;
    memcpy(&r, kept.body.data() + at, sizeof r);
    // The status change time as well as the modification time: see the
    // listings of a process.
    if (nanoseconds(r.mtime_sec, r.mtime_nsec) !=
            nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) ||
        nanoseconds(r.ctime_sec, r.ctime_nsec) !=
            nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec))
        return nullptr;
    if (!listing_settled(nanoseconds(r.read_sec, r.read_nsec),
                         nanoseconds(r.mtime_sec, r.mtime_nsec)))
        return nullptr;
    // The names, each checked as the listing is made, in one pass: 1 to 255
    // bytes, no '/', each ended, as many as the record says. A listing that
    // is not so is as good as none, and is replaced when the directory is
    // read.
    auto listing = std::make_shared<directory_listing>();
    std::string_view names(kept.body.data() + at + sizeof r, r.names_bytes);
    listing->entries.reserve(std::min<size_t>(r.names, names.size()));
    size_t start = 0;
    unsigned char bits = 0;
    bool slash = false;
    for (size_t i = 0; i < names.size(); i++) {
        unsigned char c = (unsigned char)names[i];
        if (c) {
            bits |= c;
            slash |= c == '/';
            continue;
        }
        if (i == start || i - start > 255 || slash)
            return nullptr;
        listing->entries.push_back({uint32_t(start), uint32_t(i - start), bits < 0x80});
        start = i + 1;
        bits = 0;
    }
    if (start != names.size() || listing->entries.size() != r.names)
        return nullptr;
    if (!names.empty()) {
        listing->chunks.emplace_back(new char[names.size()]);
        memcpy(listing->chunks[0].get(), names.data(), names.size());
        listing->bytes = names.size();
    }
    listing->bytes += listing->entries.capacity() * sizeof(directory_listing::entry);
    read_at.tv_sec = time_t(r.read_sec);
    read_at.tv_nsec = long(r.read_nsec);
    kept.used.push_back(key);
    return listing;
}

void keep_listing_between_runs(int dir_fd, const struct stat &st, const struct timespec &read_at,
                               const directory_listing &listing) {
    // A directory changed lately may change again within the same tick of
    // its clock: only a settled one is kept.
    if (!listing_settled(nanoseconds(read_at.tv_sec, read_at.tv_nsec),
                         nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)))
        return;
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) != 0 || !is_local(fs))
        return;
    std::string names;
    for (size_t i = 0; i < listing.entries.size(); i++) {
        names += listing.name(i);
        names += '\0';
    }
    if (names.size() > max_listing_names_bytes)
        return;
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    if (kept.place.empty())
        return;
    record_header r = {};
    r.dev = uint64_t(st.st_dev);
    r.ino = uint64_t(st.st_ino);
    r.mtime_sec = st.st_mtim.tv_sec;
    r.mtime_nsec = st.st_mtim.tv_nsec;
    r.read_sec = read_at.tv_sec;
    r.read_nsec = read_at.tv_nsec;
    r.ctime_sec = st.st_ctim.tv_sec;
    r.ctime_nsec = st.st_ctim.tv_nsec;
    r.names = uint32_t(listing.entries.size());
    r.names_bytes = uint32_t(names.size());
    // The new listing first, then those this process used, then the others
    // as they were, newest first, as many as the bound leaves room for: the
    // listings of directories no longer searched are the first to go.
    std::string body(reinterpret_cast<const char *>(&r), sizeof r);
    body += names;
    uint32_t count = 1;
    const dev_ino added = {r.dev, r.ino};
    for (bool used_pass : {true, false}) {
        for (size_t offset = 0; offset < kept.body.size();) {
            record_header old;
            memcpy(&old, kept.body.data() + offset, sizeof old);
            const size_t size = sizeof old + old.names_bytes;
            const dev_ino key = {old.dev, old.ino};
            const bool used = std::find(kept.used.begin(), kept.used.end(), key) != kept.used.end();
            offset += size;
            if (key == added || used != used_pass)
                continue;
            if (sizeof(file_header) + body.size() + size > max_file_bytes)
                continue;
            body.append(kept.body, offset - size, size);
            count++;
        }
    }
    if (!write_kept(body, count))
        return;
    kept.body = std::move(body);
    kept.count = count;
    kept.used.push_back(added);
}

bool have_kept_listings() {
    std::lock_guard<std::mutex> guard(kept_lock);
    if (!kept.loaded)
        load();
    return kept.count > 0;
}

void forget_kept_file() {
    std::lock_guard<std::mutex> guard(kept_lock);
    kept = kept_file();
}

} // namespace vopa
