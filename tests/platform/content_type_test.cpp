// The content type that the shell gives a local file, without GIO's file
// layer, against the type that GIO's own file information gives: the same
// for files of every kind, whatever their names, modes and contents.
#include <gtest/gtest.h>

// The layer's windows.h first: GLib defines TRUE and FALSE only where
// they are not defined yet.
#include "shell32/shell.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The shell's answer for a file, as it asks it: of what stat() says and,
// where it needs them, the first bytes. Empty for a file that is not there.
std::string content_type_of_file(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return vopa::content_type_of(path, st.st_mode, st.st_size, nullptr);
}

std::string gio_content_type(const std::string &path) {
    GFile *file = g_file_new_for_path(path.c_str());
    GFileInfo *info =
        g_file_query_info(file, "standard::content-type", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::string type;
    if (info && g_file_info_get_content_type(info))
        type = g_file_info_get_content_type(info);
    if (info)
        g_object_unref(info);
    g_object_unref(file);
    return type;
}

struct file_case {
    const char *name;
    std::string content;
    mode_t mode = 0644;
};

TEST(content_type, AsGiosFileInformationSaysIt) {
    std::string root = std::filesystem::temp_directory_path() / "content_type.XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    std::string elf;
    {
        std::ifstream in("/bin/true", std::ios::binary);
        elf.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const file_case files[] = {
        {"report.txt", "quarterly figures\n"},
        {"REPORT.TXT", "shouting figures\n"},
        {"marked.txt", "a text with the execute bit\n", 0755},
        {"README", "a text without an extension\n"},
        {"empty", ""},
        {"empty.qqq", ""},
        {"empty.pdf", ""},
        {"empty program", "", 0755},
        {"script", "#!/bin/sh\necho hello\n", 0755},
        {"script.sh", "#!/bin/sh\necho hello\n"},
        {"program", elf, 0755},
        {"program.qqq", elf},
        {"document.qqq", pdf},
        {"document.pdf", pdf},
        {"picture.txt", png},
        {"picture", png},
        {"binary.qqq", std::string("\x7f\x01\x02\x03\xfe\xff\x00\x10", 8)},
        {"text 200 bytes then a NUL.qqq", std::string(200, 'a') + std::string(1, '\0')},
        {"a NUL at 100.qqq", std::string(100, 'a') + std::string(1, '\0') + "aaaa"},
        {"archive.tar.gz", std::string("\x1f\x8b\x08\x00", 4)},
        {"name with blanks.odt", "PK\x03\x04"},
        {"caf\xe9.txt", "not UTF-8 in its name\n"},
        {"unreadable.qqq", "secret", 0000},
        {"page.html", "<!DOCTYPE html><html></html>\n"},
        {"page", "<!DOCTYPE html><html></html>\n"},
    };
    for (const file_case &f : files) {
        std::string path = root + "/" + f.name;
        std::ofstream(path, std::ios::binary) << f.content;
        chmod(path.c_str(), f.mode);
    }
    std::filesystem::create_directory(root + "/folder");
    std::filesystem::create_symlink(root + "/report.txt", root + "/link to report");
    std::filesystem::create_symlink(root + "/folder", root + "/link to folder");
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = root + "/socket";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, (struct sockaddr *)&address, sizeof address), 0);

    std::vector<std::string> paths;
    for (const file_case &f : files)
        paths.push_back(root + "/" + f.name);
    for (const char *other : {"folder", "link to report", "link to folder", "pipe", "socket"})
        paths.push_back(root + "/" + other);
    for (const char *system : {"/dev/null", "/proc/self/status", "/proc/self/cmdline"})
        paths.push_back(system);

    // The shell's answer first: it loads GIO and sets up its logging, which
    // must come before any other use of GLib.
    std::vector<std::string> ours;
    for (const std::string &path : paths)
        ours.push_back(content_type_of_file(path));
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_FALSE(ours[i].empty());
        EXPECT_EQ(ours[i], gio_content_type(paths[i]));
    }
    EXPECT_EQ(content_type_of_file(root + "/missing"), "");
    close(sock);
    std::filesystem::remove_all(root);
}

} // namespace
