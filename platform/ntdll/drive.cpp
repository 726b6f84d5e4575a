// The drive table and the conversion of paths between Windows and Unix. Z:
// is the Unix root and VOPA_DRIVE_<letter> adds drives. Windows names
// compare without regard to case, Unix names do not, so a Windows path is
// matched against what exists, component by component, through a cache of
// directory listings.
#include "ntdll/ntdll.h"

#ifdef VOPA_LISTING_PROBES
#include "ntdll/listing_probes.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

extern char **environ;

namespace {

// ---------------------------------------------------------------- the drive table

struct drive {
    std::string root;    // links resolved where the directory exists
    std::string spelled; // as the environment gave it; Unix paths may use either
};
using drive_table = std::array<std::optional<drive>, 26>;

int drive_index(char16_t letter) {
    return (letter | 0x20) - u'a';
}

// An absolute Unix path in lexical normal form: single slashes, no "."
// components, ".." folded (never above the root), no trailing slash but for
// "/" itself. Folding ".." lexically is what the Windows side does with the
// same path, so both views agree.
std::string normal_unix_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// VOPA_DRIVE_<letter>=<dir>, either case of the letter. An empty value takes
// the drive away (Z: too); a relative one names no directory a program could
// rely on and is ignored.
drive_table read_drives() {
    drive_table drives;
    drives[drive_index(u'Z')] = drive{"/", "/"};
    static const char prefix[] = "VOPA_DRIVE_";
    const size_t n = sizeof prefix - 1;
    for (char **e = environ; e && *e; e++) {
        const char *entry = *e;
        if (strncmp(entry, prefix, n) != 0 || !vopa::is_ascii_letter((unsigned char)entry[n]) ||
            entry[n + 1] != '=')
            continue;
        int index = drive_index((unsigned char)entry[n]);
        const char *value = entry + n + 2;
        if (!*value) {
            drives[index].reset();
            continue;
        }
        if (value[0] != '/')
            continue;
        drive d;
        d.spelled = normal_unix_path(value);
        d.root = d.spelled;
        if (char *real = realpath(d.spelled.c_str(), nullptr)) {
            d.root = real;
            free(real);
        }
        drives[index] = d;
    }
    return drives;
}

// Read once per process, as Windows reads its drive mappings at start.
const drive_table &drives() {
    static const drive_table table = read_drives();
    return table;
}

// The rest of path below root ("" for the root itself), or nullopt when path
// does not lie under it.
std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
    if (root == "/")
        return path.substr(1);
    if (path == root)
        return std::string_view();
    if (path.size() > root.size() && path.substr(0, root.size()) == root &&
        path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return std::nullopt;
}

// The drive that holds an absolute Unix path in normal form, and the root
// through which it does: the longest root wins, either the drive's own or
// as the environment spelled it; among equal ones, the first letter.
struct drive_match {
    int letter;              // 0 for A:
    const std::string *root; // the drive's root or its spelling
    std::string_view rest;   // below the root
};
std::optional<drive_match> drive_holding(std::string_view path) {
    const drive_table &table = drives();
    std::optional<drive_match> best;
    for (int i = 0; i < 26; i++) {
        if (!table[i])
            continue;
        for (const std::string *root : {&table[i]->root, &table[i]->spelled}) {
            auto below = below_root(path, *root);
            if (below && (!best || root->size() > best->root->size()))
                best = drive_match{i, root, *below};
        }
    }
    return best;
}

// name put after the Unix path in out, one '/' between them.
void append_unix(std::string &out, std::string_view name) {
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
}

std::string join_unix(const std::string &dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    append_unix(out, name);
    return out;
}

// ---------------------------------------------------------------- directory listings

struct listing_key {
    dev_t dev;
    ino_t ino;
    bool operator<(const listing_key &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// A directory's status change time too must be what it was: the system
// sets it on every change, and no program can set it back, so a directory
// whose modification time was put back, or a new one on the inode of an
// old one, is never taken for the one read.
struct cached_listing {
    struct timespec mtime;
    struct timespec ctime;
    struct timespec read_at;
    std::shared_ptr<const vopa::directory_listing> listing;
    unsigned long long last_use;
};

// What a name of a directory led to when it was last checked: the status
// it had, and when that was. A name seen before is checked with a stat,
// one not seen is opened, which tells the same.
struct named_directory {
    listing_key key;
    mode_t mode;
    struct timespec mtime, ctime;
    long long checked_ns;
    unsigned long generation; // of the checks, when it was checked
};

std::mutex cache_lock;
std::map<listing_key, cached_listing> listings;
size_t listing_bytes = 0; // what the listings hold
unsigned long long use_count = 0;
std::map<std::string, named_directory> checked_names;
unsigned long check_generation = 0;
#ifdef VOPA_LISTING_PROBES
std::atomic<unsigned long> reads{0};
#endif

// The listings that a process keeps, beyond the one used last (which a
// search is about to look in again, however large): enough for a long
// PATH of large directories; past that the least recently used go. The
// names that lead to them take little room but are bounded too.
constexpr size_t max_listing_bytes = 32 * 1024 * 1024;
constexpr size_t max_listings = 4096;
constexpr size_t max_names = 4096;

// A listing is trusted for good when the directory had not changed for a
// while before it was read (vopa::listing_settled_after_ns). One changed
// lately is still trusted for a moment after its read, so that the lookups
// of one search (a probe and its extensions) share one read, and a change
// that the time cannot show is missed for that moment at most.
constexpr long long reuse_for_ns = 100000000LL;

// A directory checked (its status taken) a moment ago, whose listing is
// settled, is taken to be as it was, so that the lookups of one search (a
// probe and the names with each extension) check each directory once
// rather than once per lookup. A change that another process makes within
// that moment is missed for the moment at most; this process's own (a file
// it creates) ends it at once.
constexpr long long checked_for_ns = 10000000LL;

long long now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return vopa::nanoseconds(now);
}

// The directory st describes has its times of the read: every change to it
// moves one of them.
bool unchanged(const cached_listing &c, const struct stat &st) {
    return vopa::nanoseconds(c.mtime) == vopa::nanoseconds(st.st_mtim) &&
           vopa::nanoseconds(c.ctime) == vopa::nanoseconds(st.st_ctim);
}

bool settled(const cached_listing &c) {
    return vopa::listing_settled(vopa::nanoseconds(c.read_at), vopa::nanoseconds(c.mtime),
                                 vopa::nanoseconds(c.ctime));
}

bool still_valid(const cached_listing &c, const struct stat &st) {
    if (!unchanged(c, st))
        return false;
    if (settled(c))
        return true;
    return now_ns() - vopa::nanoseconds(c.read_at) < reuse_for_ns;
}

// Reads the names of an open directory straight from the kernel's records
// into chunks, without a DIR stream or an allocation per name. False with
// errno set when the read fails.
bool read_names(int fd, vopa::directory_listing &listing) {
    // Most directories fit at once: /usr/bin's 1,300 names take 45 KiB.
    constexpr size_t buffer_size = 64 * 1024;
    constexpr size_t chunk_size = vopa::directory_listing::chunk_size;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    size_t used = 0, capacity = 0; // of the last chunk
    std::vector<vopa::directory_listing::entry> &entries = listing.read_entries;
    for (;;) {
        ssize_t n = getdents64(fd, buffer.get(), buffer_size);
        if (n <= 0) {
            listing.bytes += entries.capacity() * sizeof(vopa::directory_listing::entry);
            return n == 0;
        }
        // A record is at least 24 bytes, which bounds the names in a read.
        if (entries.empty())
            entries.reserve(size_t(n) / 24);
        for (ssize_t at = 0; at < n;) {
            const char *record = buffer.get() + at;
            unsigned short length;
            memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
            at += length;
            const char *name = record + offsetof(struct dirent64, d_name);
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            std::string_view bytes(name);
            if (listing.chunks.empty() || used + bytes.size() + 1 > capacity) {
                // The first chunk takes what the first read returned, whose
                // records are longer than their names: a small directory
                // takes no more than it needs.
                capacity = listing.chunks.empty() ? size_t(n) : chunk_size;
                if (listing.chunks.size() >= UINT32_MAX / chunk_size) {
                    errno = EOVERFLOW;
                    return false;
                }
                listing.chunks.emplace_back(new char[capacity]);
                listing.bytes += capacity;
                used = 0;
            }
            char *chunk = listing.chunks.back().get();
            memcpy(chunk + used, bytes.data(), bytes.size());
            chunk[used + bytes.size()] = 0;
            // A record's length (unsigned short) bounds its name's.
            entries.push_back({uint32_t((listing.chunks.size() - 1) * chunk_size + used),
                               uint16_t(bytes.size()), uint8_t(vopa::is_ascii(bytes)), 0});
            used += bytes.size() + 1;
        }
    }
}

// That a name led to the directory st describes, checked at checked_ns;
// the lock is held.
void remember_name(const std::string &unix_dir, const struct stat &st, long long checked_ns) {
    if (checked_names.size() >= max_names && !checked_names.count(unix_dir))
        checked_names.clear();
    checked_names[unix_dir] = named_directory{
        {st.st_dev, st.st_ino}, st.st_mode, st.st_mtim, st.st_ctim, checked_ns, check_generation};
}

// The status of a directory by a name: from its check a moment ago, or a
// new stat. seen: whether the name led to a directory before. False with
// errno set when there is nothing there, or (ENOTDIR) no directory.
bool directory_status(const std::string &unix_dir, struct stat &st, bool *seen = nullptr) {
    const long long now = now_ns();
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        auto it = checked_names.find(unix_dir);
        if (seen)
            *seen = it != checked_names.end();
        // Not for a directory whose listing here changed lately: that one
        // is checked each time.
        auto l = it != checked_names.end() ? listings.find(it->second.key) : listings.end();
        if (it != checked_names.end() && it->second.generation == check_generation &&
            now - it->second.checked_ns < checked_for_ns && now >= it->second.checked_ns &&
            (l == listings.end() ||
             (vopa::nanoseconds(l->second.mtime) == vopa::nanoseconds(it->second.mtime) &&
              vopa::nanoseconds(l->second.ctime) == vopa::nanoseconds(it->second.ctime) &&
              settled(l->second)))) {
            const named_directory &d = it->second;
            st = {};
            st.st_dev = d.key.dev;
            st.st_ino = d.key.ino;
            st.st_mode = d.mode;
            st.st_mtim = d.mtime;
            st.st_ctim = d.ctime;
            return true;
        }
    }
    if (stat(unix_dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    std::lock_guard<std::mutex> guard(cache_lock);
    remember_name(unix_dir, st, now);
    return true;
}

// This process's listing of the directory st describes, while it is still
// valid. (kept_listing_of gives the one kept between runs.)
std::shared_ptr<const vopa::directory_listing> listing_in_cache(const struct stat &st) {
    std::lock_guard<std::mutex> guard(cache_lock);
    auto it = listings.find({st.st_dev, st.st_ino});
    if (it == listings.end() || !still_valid(it->second, st))
        return nullptr;
    it->second.last_use = ++use_count;
    return it->second.listing;
}

// Keeps the listing of the directory st describes, read at read_at, and
// lets the least recently used others go while they hold more than the
// bound.
void keep_listing(const struct stat &st, const struct timespec &read_at,
                  std::shared_ptr<const vopa::directory_listing> listing) {
    const listing_key key = {st.st_dev, st.st_ino};
    cached_listing entry;
    entry.mtime = st.st_mtim;
    entry.ctime = st.st_ctim;
    entry.read_at = read_at;
    entry.listing = std::move(listing);
    std::lock_guard<std::mutex> guard(cache_lock);
    entry.last_use = ++use_count;
    auto [it, added] = listings.try_emplace(key, entry);
    if (!added) {
        listing_bytes -= it->second.listing->bytes;
        it->second = entry;
    }
    listing_bytes += entry.listing->bytes;
    while (listings.size() > 1 && (listing_bytes - entry.listing->bytes > max_listing_bytes ||
                                   listings.size() > max_listings)) {
        auto oldest = listings.end();
        for (auto i = listings.begin(); i != listings.end(); ++i)
            if (i != it &&
                (oldest == listings.end() || i->second.last_use < oldest->second.last_use))
                oldest = i;
        listing_bytes -= oldest->second.listing->bytes;
        listings.erase(oldest);
    }
}

// The entry of a listing that is name as spelled, or else equals it
// without regard to case, as find_without_case says.
std::optional<std::string> find_in_listing(const vopa::directory_listing &listing,
                                           std::string_view unix_name, std::u16string_view name) {
    const bool ascii = vopa::is_ascii(unix_name);
    std::optional<std::string_view> best;
    std::u16string wide;
    const vopa::directory_listing::entry *table = listing.entries().data();
    const size_t length = unix_name.size();
    const char first = length ? vopa::ascii_upcase(unix_name[0]) : 0;
    // A kept listing's index gives the few entries that may match; a
    // listing read here is looked through.
    std::optional<uint32_t> key;
    if (listing.kept_heads)
        key = vopa::name_stem_key(unix_name);
    std::optional<std::string> exact;
    listing.for_each_entry(key, [&](size_t i) {
        // Two names in ASCII match only if they are as long and begin with
        // the same letter: most entries are passed over by their length
        // alone, most of the others by their first letter.
        const vopa::directory_listing::entry e = table[i];
        const bool both_ascii = ascii && e.ascii;
        if (both_ascii && e.length != length)
            return true;
        std::string_view entry = listing.name(i);
        if (both_ascii) {
            if (vopa::ascii_upcase(entry[0]) != first)
                return true;
            if (entry == unix_name) {
                exact = std::string(entry);
                return false;
            }
            if (!vopa::equal_nocase_ascii(entry, unix_name))
                return true;
        } else {
            if (entry == unix_name) {
                exact = std::string(entry);
                return false;
            }
            // A name of n bytes has n/3 to n UTF-16 units, and upcase keeps
            // the count: most names are ruled out before a conversion.
            if (entry.size() < name.size() || entry.size() > 3 * name.size())
                return true;
            // Windows names compare, so that a name with one of the
            // characters that a Windows name maps also meets its spelling.
            wide = vopa::dos_name_from_unix(entry);
            if (!vopa::equal_nocase(wide, name))
                return true;
        }
        if (!best || entry < *best)
            best = entry;
        return true;
    });
    if (exact)
        return exact;
    if (!best)
        return std::nullopt;
    return std::string(*best);
}

// Splits a Windows path below its root at backslashes; empty components
// (doubled separators) are dropped.
std::vector<std::u16string_view> dos_components(std::u16string_view rest) {
    std::vector<std::u16string_view> parts;
    parts.reserve(size_t(std::count(rest.begin(), rest.end(), u'\\')) + 1);
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find(u'\\', i);
        if (j == std::u16string_view::npos)
            j = rest.size();
        if (j > i)
            parts.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// The listing of a directory whose name led to a listing before, when it
// still holds and is settled: its check (a stat, or one a moment ago) and
// nothing else answers.
std::shared_ptr<const vopa::directory_listing> settled_listing_of(const std::string &unix_dir) {
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        if (!checked_names.count(unix_dir))
            return nullptr;
    }
    struct stat st;
    if (!directory_status(unix_dir, st))
        return nullptr;
    std::lock_guard<std::mutex> guard(cache_lock);
    auto it = listings.find({st.st_dev, st.st_ino});
    if (it == listings.end() || !unchanged(it->second, st) || !settled(it->second))
        return nullptr;
    it->second.last_use = ++use_count;
    return it->second.listing;
}

} // namespace

namespace vopa {

std::shared_ptr<const directory_listing> directory_listing_of(const std::string &unix_dir,
                                                              int &err) {
    struct stat st;
    // A name used before, or one that a listing kept between runs may
    // answer, is checked with a stat (or the check of a moment ago).
    // Otherwise no stat of its own is needed: opening the directory says
    // what stat would.
    bool seen;
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        seen = checked_names.count(unix_dir) != 0;
    }
    const bool checked = seen || have_kept_listings();
    if (checked) {
        if (!directory_status(unix_dir, st)) {
            err = errno;
            return nullptr;
        }
        if (auto cached = listing_in_cache(st))
            return cached;
        struct timespec read_at;
        if (auto listing = kept_listing_of(st, read_at)) {
            keep_listing(st, read_at, listing);
            return listing;
        }
    }
    struct timespec read_at;
    clock_gettime(CLOCK_REALTIME, &read_at);
    int fd = open(unix_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The key comes from the descriptor, before the read: a change during
    // the read then shows as a newer time at the next use.
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = errno;
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        remember_name(unix_dir, st, nanoseconds(read_at));
    }
    // Another name of a directory already read: its listing serves.
    if (!checked) {
        if (auto cached = listing_in_cache(st)) {
            close(fd);
            return cached;
        }
    }
#ifdef VOPA_LISTING_PROBES
    reads++;
#endif
    auto listing = std::make_shared<directory_listing>();
    if (!read_names(fd, *listing)) {
        err = errno;
        close(fd);
        return nullptr;
    }
    keep_listing_between_runs(fd, st, read_at, listing);
    close(fd);
    keep_listing(st, read_at, listing);
    return listing;
}

void forget_recent_directory_checks() {
    std::lock_guard<std::mutex> guard(cache_lock);
    check_generation++;
}

std::optional<std::string> find_without_case(const std::string &unix_dir,
                                             std::string_view unix_name, std::u16string_view name) {
    int err;
    auto listing = directory_listing_of(unix_dir, err);
    if (!listing)
        return std::nullopt;
    return find_in_listing(*listing, unix_name, name);
}

std::optional<std::u16string> dos_path_from_unix(std::string_view unix_path) {
    if (unix_path.empty() || unix_path[0] != '/')
        return std::nullopt;
    std::string path = normal_unix_path(unix_path);
    std::optional<drive_match> match = drive_holding(path);
    if (!match)
        return std::nullopt;
    std::u16string names = dos_names_from_unix(match->rest);
    std::u16string out;
    out.reserve(3 + names.size());
    out += char16_t(u'A' + match->letter);
    out += u":\\";
    out += names;
    return out;
}

std::optional<std::string> unix_path_from_dos(std::u16string_view dos, bool *missing) {
    if (missing)
        *missing = false;
    // The layer's own names: the Unix path after the prefix, as it stands.
    if (dos.substr(0, 9) == u"\\\\?\\unix/")
        return unix_from_utf16(dos.substr(8));
    // The long forms of a drive path, \\?\C:\ and \\.\C:\, name the same file.
    if (dos.size() >= 6 && (dos.substr(0, 4) == u"\\\\?\\" || dos.substr(0, 4) == u"\\\\.\\") &&
        dos[5] == u':')
        dos.remove_prefix(4);
    if (dos.size() < 2 || !vopa::is_ascii_letter(dos[0]) || dos[1] != u':' ||
        (dos.size() > 2 && dos[2] != u'\\')) {
        // UNC and device names: no network shares or devices here.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    const std::optional<drive> &d = drives()[drive_index(dos[0])];
    if (!d) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::u16string_view rest = dos.size() > 3 ? dos.substr(3) : std::u16string_view();
    std::vector<std::u16string_view> parts = dos_components(rest);
    std::vector<std::string> names;
    names.reserve(parts.size());
    for (std::u16string_view part : parts) {
        // A full path has no "." or ".." left, and a Unix name holds no '/'.
        if (part == u"." || part == u".." || part.find(u'/') != std::u16string_view::npos ||
            part.find(u'\0') != std::u16string_view::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return std::nullopt;
        }
        names.push_back(unix_name_from_dos(part));
    }
    // A trailing separator stays: it makes the name a directory's, so that
    // the call on it fails for a file as it does on Windows.
    const bool trailing = !rest.empty() && rest.back() == u'\\' && !names.empty();

    std::string exact;
    size_t length = d->root.size();
    for (const std::string &name : names)
        length += name.size() + 1;
    exact.reserve(length);
    exact = d->root;
    for (const std::string &name : names)
        append_unix(exact, name);
    // In a directory whose listing is kept and settled, the one check that
    // the listing still holds answers the lookup, a name that is not there
    // included.
    if (!names.empty() && !trailing) {
        std::string parent = exact.substr(0, exact.size() - names.back().size() - 1);
        if (parent.empty())
            parent = "/";
        if (auto listing = settled_listing_of(parent)) {
            auto match = find_in_listing(*listing, names.back(), parts.back());
            if (missing && !match)
                *missing = true;
            return match && *match != names.back() ? join_unix(parent, *match) : exact;
        }
    }
    struct stat st;
    if (names.empty())
        return trailing ? exact + '/' : exact;
    // A directory's name (the trailing separator) is checked as the
    // lookups in it will check it, which then need no check of their own.
    if (trailing ? directory_status(exact, st) || errno == ENOTDIR : lstat(exact.c_str(), &st) == 0)
        return trailing ? exact + '/' : exact;
    // Most often only the last name is not spelled as it is: when the
    // directory above it is there as spelled, that name alone is looked up.
    if (errno == ENOENT) {
        std::string parent = d->root;
        for (size_t i = 0; i + 1 < names.size(); i++)
            parent = join_unix(parent, names[i]);
        int err;
        if (auto listing = directory_listing_of(parent, err)) {
            auto match = find_in_listing(*listing, names.back(), parts.back());
            std::string resolved = join_unix(parent, match ? *match : names.back());
            // The listing says there is no such name: the caller need not
            // ask the file system again.
            if (missing && !match)
                *missing = true;
            return trailing ? resolved + '/' : resolved;
        }
    }

    std::string resolved = d->root;
    for (size_t i = 0; i < names.size(); i++) {
        std::string candidate = join_unix(resolved, names[i]);
        if (lstat(candidate.c_str(), &st) == 0) {
            resolved = candidate;
            continue;
        }
        if (errno == ENOENT) {
            if (auto match = vopa::find_without_case(resolved, names[i], parts[i])) {
                resolved = join_unix(resolved, *match);
                continue;
            }
        }
        // Missing from here on: the rest keeps its spelling, so that new
        // names can be made.
        for (size_t j = i; j < names.size(); j++)
            resolved = join_unix(resolved, names[j]);
        break;
    }
    return trailing ? resolved + '/' : resolved;
}

std::u16string current_dos_directory() {
    // Most are shorter than this; a longer one is asked for again.
    char buffer[1024];
    char *cwd = getcwd(buffer, sizeof buffer);
    if (!cwd && errno == ERANGE)
        cwd = getcwd(nullptr, 0);
    if (!cwd)
        return std::u16string();
    std::optional<std::u16string> dos = dos_path_from_unix(cwd);
    if (cwd != buffer)
        free(cwd);
    return dos ? std::move(*dos) : std::u16string();
}

DWORD win32_error_for_path(int err, const std::string &unix_path) {
    if (err != ENOENT)
        return win32_error_from_errno(err);
    std::string_view path = unix_path;
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string parent(slash == std::string_view::npos ? "."
                       : slash == 0                    ? "/"
                                                       : path.substr(0, slash));
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

} // namespace vopa

#ifdef VOPA_LISTING_PROBES

namespace vopa::probes {

unsigned long directory_reads() {
    return reads.load();
}

size_t listing_memory() {
    std::lock_guard<std::mutex> guard(cache_lock);
    return listing_bytes;
}

void forget_listings() {
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        listings.clear();
        checked_names.clear();
        listing_bytes = 0;
    }
    forget_kept_file();
}

void end_run() {
    write_kept_listings();
    forget_listings();
}

} // namespace vopa::probes

#endif
