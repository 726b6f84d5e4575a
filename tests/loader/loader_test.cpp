// The test loader: the runtime's formatting as the image calls it (Windows
// convention, Windows va_list), the images it refuses before running any of
// them, and the image's own texts in every language against the native
// build's.
//
// The image comes from the windows preset. Without it the image tests skip,
// unless DORIX_IMAGE_REQUIRED=1 says that it must be there.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"
#include "loader/loader.h"
#include "support/string_table_versions.h"

namespace {

// ---------------------------------------------------------------- the runtime's printf family

typedef int(WINDOWS_CALL *wide_entry)(uint64_t, char16_t *, size_t, const char16_t *, void *,
                                      __builtin_ms_va_list);
typedef int(WINDOWS_CALL *narrow_entry)(uint64_t, char *, size_t, const char *, void *,
                                        __builtin_ms_va_list);
typedef int(WINDOWS_CALL *vsnprintf_entry)(char *, size_t, const char *, __builtin_ms_va_list);

// Calls as the image calls: a Windows variadic function makes the va_list.
int WINDOWS_CALL image_swprintf(uint64_t options, char16_t *buffer, size_t count,
                                const char16_t *format, ...) {
    auto entry = (wide_entry)loader::find_export("ucrtbase.dll", "__stdio_common_vswprintf");
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, format);
    int r = entry(options, buffer, count, format, nullptr, args);
    __builtin_ms_va_end(args);
    return r;
}

int WINDOWS_CALL image_sprintf(uint64_t options, char *buffer, size_t count, const char *format,
                               ...) {
    auto entry = (narrow_entry)loader::find_export("UCRTBASE.DLL", "__stdio_common_vsprintf");
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, format);
    int r = entry(options, buffer, count, format, nullptr, args);
    __builtin_ms_va_end(args);
    return r;
}

int WINDOWS_CALL image_vsnprintf(char *buffer, size_t count, const char *format, ...) {
    auto entry = (vsnprintf_entry)loader::find_export("ntdll.dll", "_vsnprintf");
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, format);
    int r = entry(buffer, count, format, args);
    __builtin_ms_va_end(args);
    return r;
}

constexpr uint64_t legacy_null_termination = 1, standard_snprintf = 2, legacy_wide = 4;
// A long is 32 bits on Windows: what lies above them in its slot is not its.
constexpr long long long_with_garbage = 0x7777777700000000LL | 0xfffffffbLL; // -5 as a long

struct wide_case {
    const char *name;
    std::function<int(char16_t *, size_t)> call;
    std::u16string text;
};

#define W(options, ...)                                                                            \
    [](char16_t *b, size_t n) { return image_swprintf(options, b, n, __VA_ARGS__); }

const wide_case wide_cases[] = {
    {"legacy wide specifiers: %s and %c wide, %S and %hs narrow",
     W(legacy_wide, u"%s|%c|%S|%hs|%ls", u"wide", u'\x20AC', "narrow", "hs", u"ls"),
     u"wide|\x20AC|narrow|hs|ls"},
    {"standard specifiers: %s narrow, %ls and %S wide",
     W(0, u"%s|%ls|%S|%c", "narrow", u"wide", u"S", 'x'), u"narrow|wide|S|x"},
    {"a long reads 32 bits",
     W(legacy_wide, u"%ld %lu %d", long_with_garbage, long_with_garbage, -1), u"-5 4294967291 -1"},
    {"64-bit integers",
     W(legacy_wide, u"%lld %I64u %zx %I64x", -1LL, 18446744073709551615ULL, (size_t)255,
       0x123456789abcULL),
     u"-1 18446744073709551615 ff 123456789abc"},
    {"pointers as Windows prints them", W(legacy_wide, u"%p", (void *)0x140001000),
     u"0000000140001000"},
    {"flags, width, precision", W(legacy_wide, u"[%-5d|%05x|%.3s|%*d]", 42, 255u, u"abcdef", 4, 7),
     u"[42   |000ff|abc|   7]"},
    {"floating point", W(legacy_wide, u"%.2f %e", 3.14159, 1.5), u"3.14 1.500000e+00"},
};

#undef W

TEST(Runtime, WideFormattingHasTheWindowsRuntimesConversions) {
    for (const wide_case &c : wide_cases) {
        SCOPED_TRACE(c.name);
        char16_t buffer[128];
        int r = c.call(buffer, 128);
        EXPECT_EQ(r, (int)c.text.size());
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
}

TEST(Runtime, NarrowFormattingWritesWideStringsAsUtf8) {
    char buffer[64];
    EXPECT_EQ(image_sprintf(0, buffer, sizeof buffer, "%s|%S|%ls|%ld", "caf\xc3\xa9", u"\x00e9",
                            u"\x20AC", long_with_garbage),
              15);
    EXPECT_EQ(std::string(buffer), "caf\xc3\xa9|\xc3\xa9|\xe2\x82\xac|-5");
}

// How each mode ends a text that meets the end of its buffer: the sentinel
// after the buffer shows what was written.
struct ending_case {
    const char *name;
    uint64_t options;
    size_t count;
    int result;
    std::string buffer; // the count units and the sentinel after them
};

const ending_case ending_cases[] = {
    {"fits: terminated", 0, 6, 5, std::string("hello\0#", 7)},
    {"legacy, exact fit: not terminated", legacy_null_termination, 5, 5, "hello#"},
    {"legacy, too long: cut, not terminated, -1", legacy_null_termination, 3, -1, "hel#"},
    {"C99: cut and terminated, the full length", standard_snprintf, 3, 5, std::string("he\0#", 4)},
    {"plain: cut and terminated, -1", 0, 3, -1, std::string("he\0#", 4)},
};

TEST(Runtime, TheOptionsDecideHowATextThatDoesNotFitEnds) {
    for (const ending_case &c : ending_cases) {
        SCOPED_TRACE(c.name);
        char narrow[16];
        memset(narrow, '#', sizeof narrow);
        EXPECT_EQ(image_sprintf(c.options, narrow, c.count, "%s", "hello"), c.result);
        EXPECT_EQ(std::string(narrow, c.count + 1), c.buffer);
        char16_t wide[16];
        for (char16_t &u : wide)
            u = u'#';
        EXPECT_EQ(image_swprintf(c.options | legacy_wide, wide, c.count, u"%s", u"hello"),
                  c.result);
        std::u16string expected(c.buffer.begin(), c.buffer.end());
        EXPECT_EQ(std::u16string(wide, c.count + 1), expected);
    }
    EXPECT_EQ(image_sprintf(standard_snprintf, nullptr, 0, "%d", 12345), 5) << "a length query";
    EXPECT_EQ(image_swprintf(standard_snprintf, nullptr, 0, u"%d", 12345), 5) << "a length query";
}

TEST(Runtime, NtdllVsnprintfKeepsTheWindowsCount) {
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(image_vsnprintf(buffer, 4, "%d", 1234), 4);
    EXPECT_EQ(std::string(buffer, 5), "1234#");
    EXPECT_EQ(image_vsnprintf(buffer, 3, "%s", "long"), -1);
    EXPECT_EQ(std::string(buffer, 3), "lon");
    EXPECT_EQ(image_vsnprintf(buffer, 8, "%hs=%04x", "a", 10u), 6);
    EXPECT_EQ(std::string(buffer), "a=000a");
}

TEST(Runtime, EveryImportTheImageMakesIsProvided) {
    // The ucrtbase functions are the runtime's, the others the platform's:
    // a name that neither has is not found.
    EXPECT_NE(loader::find_export("KERNEL32.dll", "CreateProcessW"), nullptr);
    EXPECT_NE(loader::find_export("kernel32.DLL", "VirtualQuery"), nullptr);
    EXPECT_EQ(loader::find_export("KERNEL32.dll", "CreateProcessA"), nullptr);
    EXPECT_EQ(loader::find_export("KERNEL33.dll", "CreateProcessW"), nullptr);
    EXPECT_NE(loader::find_export("ucrtbase.dll", "_configure_wide_argv"), nullptr);
}

// A handler of the image's runs on the platform's handler thread, entered
// with the image's convention, and finds an environment block through GS
// there (reading gs:0x30 would fault without one).
std::atomic<int> handled_event{-1};
std::atomic<void *> handler_teb{nullptr};

BOOL WINDOWS_CALL image_ctrl_handler(DWORD type) {
    void *self;
    asm volatile("mov %%gs:0x30, %0" : "=r"(self));
    handler_teb = self;
    handled_event = (int)type;
    return TRUE;
}

TEST(Runtime, TheImagesConsoleControlHandlersRunInItsEnvironment) {
    loader::set_command_line(u"Z:\\image.exe");
    typedef BOOL(WINDOWS_CALL * set_handler)(PHANDLER_ROUTINE, BOOL);
    auto set = (set_handler)loader::find_export("KERNEL32.dll", "SetConsoleCtrlHandler");
    PHANDLER_ROUTINE handler = (PHANDLER_ROUTINE)(void *)&image_ctrl_handler;
    ASSERT_TRUE(set(handler, TRUE));
    kill(getpid(), SIGINT);
    for (int i = 0; i < 1000 && handled_event < 0; i++)
        usleep(10000);
    EXPECT_EQ(handled_event, CTRL_C_EVENT);
    EXPECT_NE(handler_teb.load(), nullptr);
    EXPECT_TRUE(set(handler, FALSE));
    EXPECT_FALSE(set(handler, FALSE)) << "a handler is removed once";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- running images

class Image : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        if (stat(DORIX_WINDOWS_IMAGE, &st) != 0) {
            const char *required = getenv("DORIX_IMAGE_REQUIRED");
            if (required && std::string(required) == "1")
                FAIL() << "no image at " DORIX_WINDOWS_IMAGE "; build it with the windows preset";
            GTEST_SKIP() << "no image at " DORIX_WINDOWS_IMAGE;
        }
        image = e2e::read_file(DORIX_WINDOWS_IMAGE);
    }
    std::string image;
    e2e::temp_dir dir;

    e2e::outcome load(const std::string &bytes, const std::vector<std::string> &args = {"/?"}) {
        std::string path = dir.file("image.exe", bytes);
        std::vector<std::string> argv = {PE_LOADER, path};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run(PE_LOADER, argv);
    }
};

uint32_t u32(const std::string &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

void put16(std::string &b, size_t at, uint16_t v) {
    memcpy(b.data() + at, &v, 2);
}

void put32(std::string &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// The same text of the same length in place of another.
void replace_text(std::string &b, const std::string &from, const std::string &to) {
    size_t at = b.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    b.replace(at, from.size(), to);
}

struct refusal_case {
    const char *name;
    std::function<void(std::string &)> damage;
    std::string reason;
};

// Offsets from the PE signature: the file header, then the optional one.
size_t pe_at(const std::string &b) {
    return u32(b, 0x3c);
}

const refusal_case refusal_cases[] = {
    {"an empty file", [](std::string &b) { b.clear(); }, "no MZ signature"},
    {"no MZ signature", [](std::string &b) { b[0] = 'X'; }, "no MZ signature"},
    {"cut inside the headers", [](std::string &b) { b.resize(0x90); },
     "headers run past the end of the file"},
    {"cut inside the sections", [](std::string &b) { b.resize(b.size() / 2); },
     "lies past the end of the file"},
    {"for another machine", [](std::string &b) { put16(b, pe_at(b) + 4, 0x14c); },
     "the image is for machine 0x14c, not x86-64 (0x8664)"},
    {"a DLL", [](std::string &b) { put16(b, pe_at(b) + 22, 0x2022); }, "not an executable image"},
    {"a GUI program", [](std::string &b) { put16(b, pe_at(b) + 24 + 68, 2); },
     "not a console program (subsystem 2)"},
    {"an entry point outside its code",
     [](std::string &b) { put32(b, pe_at(b) + 24 + 16, 0x00ffffff); },
     "the entry point is not in a code section"},
    {"a section beyond the image's size",
     [](std::string &b) { put32(b, pe_at(b) + 24 + 56, 0x2000); },
     "lies outside the image or overlaps another"},
    {"an import the loader lacks",
     [](std::string &b) {
         replace_text(b, std::string("GetTickCount\0", 13), std::string("GetTickCounX\0", 13));
     },
     "the import KERNEL32.dll!GetTickCounX is not provided by the loader"},
    {"a DLL the loader lacks", [](std::string &b) { replace_text(b, "USER32.dll", "USERXX.dll"); },
     "the import USERXX.dll!LoadStringW is not provided by the loader"},
};

TEST_F(Image, ABadImageIsRefusedBeforeAnyOfItRuns) {
    for (const refusal_case &c : refusal_cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = image;
        c.damage(bytes);
        e2e::outcome r = load(bytes);
        EXPECT_EQ(r.exit_code, 127);
        // The image would have printed its usage.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("pe_loader: " + dir.path + "/image.exe: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST_F(Image, AMissingImageIsNamed) {
    std::vector<std::string> argv = {PE_LOADER, dir.path + "/none.exe"};
    e2e::outcome r = e2e::run(PE_LOADER, argv);
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_EQ(r.err,
              "pe_loader: " + dir.path + "/none.exe: cannot open " + dir.path + "/none.exe\n");
    for (std::vector<std::string> no_image : {std::vector<std::string>{PE_LOADER},
                                              std::vector<std::string>{PE_LOADER, "--elsewhere"}}) {
        r = e2e::run(PE_LOADER, no_image);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: pe_loader [--elsewhere] IMAGE [ARGS...]\n");
    }
}

// Its usage in every language is the native build's, byte for byte, through
// a pipe (the OEM code page) and a terminal alike; mapped away from its
// base, the image runs on its relocations.
TEST_F(Image, ItShowsItsOwnTextsInEveryLanguage) {
    std::vector<std::string> locales = {"C",           "en_GB.UTF-8", "de_DE.UTF-8",  "ca_ES.UTF-8",
                                        "ja_JP.UTF-8", "pl_PL.UTF-8", "ast_ES.UTF-8", "zh_TW.UTF-8",
                                        "ru_RU.KOI8-R"};
    ASSERT_EQ(sizeof test_support::string_table_versions /
                  sizeof test_support::string_table_versions[0],
              32u);
    for (const std::string &locale : locales) {
        for (bool terminal : {false, true}) {
            for (bool elsewhere : {false, true}) {
                SCOPED_TRACE(locale + (terminal ? ", on a terminal" : ", to a pipe") +
                             (elsewhere ? ", away from its base" : ""));
                e2e::options opts;
                opts.env = {{"LANG", locale}, {"LC_ALL", std::nullopt}, {"LANGUAGE", std::nullopt}};
                opts.stdout_pty = terminal;
                std::vector<std::string> argv = {PE_LOADER};
                if (elsewhere)
                    argv.push_back("--elsewhere");
                argv.insert(argv.end(), {DORIX_WINDOWS_IMAGE, "/?"});
                e2e::outcome image_run = e2e::run(PE_LOADER, argv, opts);
                e2e::outcome native_run =
                    e2e::run(DORIX_NATIVE_EXE, {DORIX_NATIVE_EXE, "/?"}, opts);
                EXPECT_EQ(image_run.exit_code, 1);
                EXPECT_EQ(native_run.exit_code, 1);
                EXPECT_GT(native_run.out.size(), 1000u);
                EXPECT_EQ(image_run.out, native_run.out);
                EXPECT_EQ(image_run.err, "");
            }
        }
    }
}

// The arguments reach the image's wmain as the native one gets them, and
// from there the child, byte for byte: joined into one command line by the
// Windows rules, split back by the runtime's.
TEST_F(Image, ItsArgumentsArriveByteForByte) {
    std::string record = dir.path + "/argv";
    std::vector<std::string> args = {"",      "a b",       "q\"uote",     "back\\\\slash\\",
                                     "\\\"",  "tab\there", "caf\xc3\xa9", "\xff\xfe raw",
                                     "%s %d", "\"\"",      "end\\"};
    std::vector<std::string> argv = {PE_LOADER, DORIX_WINDOWS_IMAGE, "/wait", "/b",
                                     "/unix",   RECORD_ARGV};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::options opts;
    opts.env = {{"RECORD_ARGV_OUT", record}};
    e2e::outcome r = e2e::run(PE_LOADER, argv, opts);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> expected = {RECORD_ARGV};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(e2e::read_record(record).argv, expected);
}

} // namespace
