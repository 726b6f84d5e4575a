/*
 * Creates, reads and removes real files and directories through POSIX calls, reporting failed
 * creation to gtest, and turns Unix paths into Z: paths.
 */
#include "support/file_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ntdll/ntdll.h"

namespace test_support {

std::string make_temp_root(const char *name_template) {
    std::string name = name_template;
    if (!mkdtemp(name.data())) {
        ADD_FAILURE() << "mkdtemp " << name_template;
        return "";
    }
    // mkdtemp makes the directory with mode 0700.
    EXPECT_EQ(chmod(name.c_str(), 0755), 0) << name;
    char *real = realpath(name.c_str(), nullptr);
    std::string root = real ? real : name;
    free(real);
    return root;
}

void make_dir(const std::string &path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// The mode counts only when the file is created, and the umask applies to it; an existing file is
// emptied and keeps its own.
void make_file(const std::string &path, const std::string &data, mode_t mode) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << path;
    close(fd);
}

std::optional<std::string> file_contents(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, size_t(n));
    close(fd);
    return data;
}

void remove_tree(const std::string &root) {
    // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not
    // empty. A nonzero result from remove ends the walk, leaving the rest in place.
    nftw(
        root.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::u16string z_path(const std::string &unix_path) {
    // "/tmp/a" becomes "Z:\tmp\a".
    std::u16string out = u"Z:" + vopa::utf16_from_unix(unix_path);
    for (char16_t &c : out)
        if (c == u'/')
            c = u'\\';
    return out;
}

} // namespace test_support
