// The file of listings kept between runs, as anything may have left it:
// the input is the file after its header (the table of listings, their
// entries and names), given a header and checksums that fit so that the
// checks behind them see all of it, and the first listing made to claim a
// real, settled directory. Nothing may read out of bounds, and whatever
// the file claims, a name that a lookup reports as there is there: every
// name a kept listing gives is confirmed.
#include <windows.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz/fuzz.h"
#include "ntdll/listing_probes.h"

namespace {

struct tree {
    std::string root, dir, kept;
    struct stat st;
};

// A private cache and a settled directory of a few files, on drive D:.
const tree &the_tree() {
    static tree t = [] {
        tree t;
        char tmpl[] = "/tmp/fuzz-kept-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        t.root = tmpl;
        t.dir = t.root + "/d";
        mkdir(t.dir.c_str(), 0755);
        for (const char *name : {"Tool", "readme.txt", "a"})
            close(open((t.dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
        struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, t.dir.c_str(), old, 0);
        stat(t.dir.c_str(), &t.st);
        mkdir((t.root + "/cache").c_str(), 0700);
        mkdir((t.root + "/cache/vopa").c_str(), 0700);
        t.kept = t.root + "/cache/vopa/listings";
        setenv("XDG_CACHE_HOME", (t.root + "/cache").c_str(), 1);
        setenv("VOPA_DRIVE_D", t.root.c_str(), 1);
        // Removed at the end; the copy outlives the tree's own string.
        static const std::string *root = new std::string(t.root);
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*root, ignored);
        });
        return t;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const tree &t = the_tree();
    if (size < 1)
        return 0;
    const uint32_t count = data[0] % 4;
    const size_t header = vopa::probes::kept_header_bytes();
    std::string file(header, '\0');
    memcpy(file.data() + 24, &count, sizeof count);
    file.append((const char *)data + 1, size - 1);
    // The first listing's device, inode, modification and status change
    // times are the directory's, and it was read an hour later: settled.
    if (file.size() >= header + 64) {
        uint64_t dev = t.st.st_dev, ino = t.st.st_ino;
        int64_t times[6] = {t.st.st_mtim.tv_sec,  t.st.st_mtim.tv_nsec,       t.st.st_ctim.tv_sec,
                            t.st.st_ctim.tv_nsec, t.st.st_ctim.tv_sec + 3600, 0};
        memcpy(file.data() + header, &dev, 8);
        memcpy(file.data() + header + 8, &ino, 8);
        memcpy(file.data() + header + 16, times, sizeof times);
    }
    file = vopa::probes::sealed_kept_file(std::move(file));
    int fd = open(t.kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file.data(), file.size()) != ssize_t(file.size()))
        abort();
    close(fd);
    vopa::probes::forget_listings();

    // Names the listing may claim: the real ones in other cases, and what
    // the input holds.
    std::vector<std::u16string> names = {u"TOOL", u"README.TXT", u"A", u"missing"};
    for (const std::u16string &arg : fuzz::arguments_of(data + 1, size - 1))
        if (!arg.empty() && arg.size() < 64 && arg.find_first_of(u"\\/:*?") == arg.npos)
            names.push_back(arg);
    for (const std::u16string &name : names) {
        std::u16string dos = u"D:\\d\\" + name;
        if (GetFileAttributesW(dos.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::optional<std::string> path = vopa::unix_path_of_name(dos);
            struct stat st;
            fuzz::check(path && lstat(path->c_str(), &st) == 0, "a name reported is there");
        }
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(u"D:\\d\\*", &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string path = t.dir + "/" + vopa::unix_name_from_dos(found.cFileName);
            struct stat st;
            fuzz::check(lstat(path.c_str(), &st) == 0, "a name found is there");
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    return 0;
}
