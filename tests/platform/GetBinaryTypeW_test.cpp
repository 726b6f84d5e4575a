// GetBinaryTypeW: ELF images and scripts that the kernel would execute, PE
// and DOS images recognised, everything else refused with the reason.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel32/image.h"
#include "ntdll/ntdll.h"

namespace {

void put16(std::string &s, size_t at, unsigned v) {
    s[at] = (char)(v & 0xff);
    s[at + 1] = (char)(v >> 8);
}

// An MZ header whose e_lfanew leads to a PE header of the given machine and
// optional-header magic (0x10b PE32, 0x20b PE32+).
std::string pe_image(unsigned machine, unsigned magic) {
    std::string s(0x200, '\0');
    s[0] = 'M', s[1] = 'Z';
    s[0x3c] = (char)0x80;
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    put16(s, 0x84, machine);
    put16(s, 0x98, magic);
    return s;
}

// The first bytes of an ELF image: class 1 (32-bit) or 2 (64-bit).
std::string elf_header(unsigned char elf_class, unsigned machine) {
    std::string s(64, '\0');
    s.replace(0, 4,
              "\x7f"
              "ELF");
    s[4] = (char)elf_class, s[5] = 1, s[6] = 1; // little-endian, version 1
    put16(s, 16, 2);                            // ET_EXEC
    put16(s, 18, machine);
    return s;
}

struct binary_case {
    const char *name; // in the test directory
    std::string content;
    mode_t mode;
    BOOL ok;
    DWORD type_or_error; // the type when ok, else the last error
};

class BinaryType : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/binary-type-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void write_file(const std::string &path, const std::string &content, mode_t mode) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    static std::u16string dos(const std::string &unix_path) {
        return vopa::dos_path_from_unix(unix_path).value_or(u"?");
    }
};

TEST_F(BinaryType, TableOfFiles) {
    const std::string missing_interpreter = "#!" + dir + "/no-such-shell\n";
    const std::string text_interpreter = "#!" + dir + "/run-me\n";
    const binary_case cases[] = {
        // What the kernel executes: by ELF class, scripts by their interpreter.
        {"elf32", elf_header(1, 3), 0755, TRUE, SCS_32BIT_BINARY},
        {"elf64", elf_header(2, 62), 0755, TRUE, SCS_64BIT_BINARY},
        {"elf64-arm", elf_header(2, 183), 0755, TRUE, SCS_64BIT_BINARY},
        {"script", "#!/bin/sh\necho hi\n", 0755, TRUE, SCS_64BIT_BINARY},
        {"script-spaced", "#! /bin/sh -e\n", 0700, TRUE, SCS_64BIT_BINARY},
        // Without execute permission the kernel would not run them.
        {"elf64-plain", elf_header(2, 62), 0644, FALSE, ERROR_BAD_EXE_FORMAT},
        {"script-plain", "#!/bin/sh\n", 0644, FALSE, ERROR_BAD_EXE_FORMAT},
        // A script is a program even when its interpreter cannot run: the
        // launch then fails with the kernel's cause.
        {"script-lost", missing_interpreter, 0755, TRUE, SCS_64BIT_BINARY},
        {"run-me", "echo no shebang\n", 0755, FALSE, ERROR_BAD_EXE_FORMAT},
        {"script-of-text", text_interpreter, 0755, TRUE, SCS_64BIT_BINARY},
        {"script-of-itself", "#!" + dir + "/script-of-itself\n", 0755, TRUE, SCS_64BIT_BINARY},
        {"script-of-a-fifo", "#!" + dir + "/fifo\n", 0755, TRUE, SCS_64BIT_BINARY},
        // A "#!" that names no interpreter is no script line.
        {"script-empty", "#!\n", 0755, FALSE, ERROR_BAD_EXE_FORMAT},
        {"script-lost-plain", missing_interpreter, 0644, FALSE, ERROR_BAD_EXE_FORMAT},
        // Windows images need no permission to be recognised.
        {"app64.exe", pe_image(0x8664, 0x20b), 0644, TRUE, SCS_64BIT_BINARY},
        {"app32.exe", pe_image(0x014c, 0x10b), 0644, TRUE, SCS_32BIT_BINARY},
        {"arm64.exe", pe_image(0xaa64, 0x20b), 0755, TRUE, SCS_64BIT_BINARY},
        {"dos.com", std::string("MZ") + std::string(0x40, '\0'), 0644, TRUE, SCS_DOS_BINARY},
        {"dos-short.exe", "MZ", 0644, TRUE, SCS_DOS_BINARY},
        {"dos-stray.exe", pe_image(0x8664, 0x20b).replace(0x80, 2, "NE"), 0644, TRUE,
         SCS_DOS_BINARY},
        // Documents, executable or not.
        {"readme.txt", "hello\n", 0644, FALSE, ERROR_BAD_EXE_FORMAT},
        {"empty", "", 0755, FALSE, ERROR_BAD_EXE_FORMAT},
        {"short-elf",
         "\x7f"
         "ELF",
         0755, FALSE, ERROR_BAD_EXE_FORMAT},
    };
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0755), 0);
    for (const binary_case &c : cases) {
        std::string path = dir + "/" + c.name;
        write_file(path, c.content, c.mode);
        DWORD type = 0xdead;
        SetLastError(0);
        BOOL ok = GetBinaryTypeW(dos(path).c_str(), &type);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(type, c.type_or_error) << c.name;
        else
            EXPECT_EQ(GetLastError(), c.type_or_error) << c.name;
    }
}

TEST_F(BinaryType, RealImagesAndOtherKindsOfName) {
    DWORD type = 0;
    EXPECT_TRUE(GetBinaryTypeW(u"Z:\\bin\\sh", &type));
    EXPECT_EQ(type, (DWORD)SCS_64BIT_BINARY);
    // Names are Windows names: either slash, any case of the drive letter.
    EXPECT_TRUE(GetBinaryTypeW(u"z:/bin/true", &type));

    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0755), 0);
    mkdir((dir + "/sub").c_str(), 0755);
    struct {
        std::string path;
        DWORD error;
    } failures[] = {
        {dir + "/no-such-file", ERROR_FILE_NOT_FOUND},
        {dir + "/no-such-dir/file", ERROR_PATH_NOT_FOUND},
        {dir + "/sub", ERROR_ACCESS_DENIED},   // a directory cannot be opened as a file
        {dir + "/fifo", ERROR_BAD_EXE_FORMAT}, // and asking does not wait for a writer
    };
    for (const auto &f : failures) {
        SetLastError(0);
        EXPECT_FALSE(GetBinaryTypeW(dos(f.path).c_str(), &type)) << f.path;
        EXPECT_EQ(GetLastError(), f.error) << f.path;
    }
    SetLastError(0);
    EXPECT_FALSE(GetBinaryTypeW(nullptr, &type));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(BinaryType, RelativeNameIsFoundInTheCurrentDirectory) {
    write_file(dir + "/tool", "#!/bin/sh\n", 0755);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DWORD type = 0;
    BOOL ok = GetBinaryTypeW(u"tool", &type);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(type, (DWORD)SCS_64BIT_BINARY);
}

// The layer's own form of the question, which also hands back the head of
// the file from the same read: the answer is GetBinaryTypeW's, whatever
// more of the file is read (a "#!" line longer than the kernel reads
// stays cut where the kernel cuts it), and the head is the file's first
// bytes, none where there is no regular file to read.
TEST_F(BinaryType, HeadComesWithTheSameAnswer) {
    // The kernel's 256 bytes end inside the interpreter's name, and what
    // they hold of it names a shell.
    const std::string cut_name = dir + "/" + std::string(254 - dir.size() - 1, 'i');
    ASSERT_EQ(symlink("/bin/sh", cut_name.c_str()), 0);
    const std::string long_interpreter = "#!" + cut_name + "-but-longer\n";
    std::string long_text;
    while (long_text.size() < 10000)
        long_text += "line " + std::to_string(long_text.size()) + "\n";
    const struct {
        const char *name;
        std::string content;
        mode_t mode;
    } files[] = {
        {"elf64", elf_header(2, 62), 0755},
        {"script", "#!/bin/sh\necho hi\n", 0755},
        {"script-long-line", long_interpreter, 0755},
        {"app64.exe", pe_image(0x8664, 0x20b), 0644},
        {"readme.txt", "hello\n", 0644},
        {"long.txt", long_text, 0644},
        {"empty", "", 0644},
    };
    for (const auto &f : files) {
        std::string path = dir + "/" + f.name;
        write_file(path, f.content, f.mode);
        for (size_t size : {size_t(16), size_t(4096)}) {
            DWORD type = 0xdead, head_type = 0xdead;
            SetLastError(0);
            BOOL ok = GetBinaryTypeW(dos(path).c_str(), &type);
            DWORD error = GetLastError();
            std::string head(size, '?');
            SetLastError(0);
            BOOL head_ok = vopa::binary_type_and_head(dos(path).c_str(), &head_type, &head);
            EXPECT_EQ(head_ok, ok) << f.name;
            EXPECT_EQ(head_type, type) << f.name;
            EXPECT_EQ(GetLastError(), error) << f.name;
            EXPECT_EQ(head, f.content.substr(0, size)) << f.name << ", " << size;
        }
    }

    // Nothing to read: a directory, a FIFO, a missing file.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    for (const char *name : {"", "/fifo", "/missing"}) {
        std::string head(4096, '?');
        DWORD type = 0xdead;
        EXPECT_FALSE(vopa::binary_type_and_head(dos(dir + name).c_str(), &type, &head)) << name;
        EXPECT_EQ(head, "") << name;
    }
}

} // namespace
