// The Windows image as the layer ships it, read on the build host: a PE32+
// console program for x86-64 marked as a builtin module, linked against
// ucrtbase.dll and the system DLLs that the program calls, with its string
// table in every language version.
//
// The image comes from the windows preset. Without it the tests skip, unless
// DORIX_IMAGE_REQUIRED=1 says that it must be there.
#include <gtest/gtest.h>

#include "image/pe_reader.h"
#include "ntdll/ntdll.h"
#include "support/res_image.h"
#include "support/string_table_versions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

// Expected values of header fields as the PE format defines them. The two file_ constants are
// single bits of the characteristics word and are tested with a mask; the machine, magic and
// subsystem values are compared whole.
const uint16_t machine_amd64 = 0x8664;
const uint16_t magic_pe32_plus = 0x20b;
const uint16_t subsystem_console = 3;
const uint16_t file_executable_image = 0x0002;
const uint16_t file_dll = 0x2000;
const uint32_t rt_string = 6;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 0x7f can be. DLL names in an import directory come in mixed case, so KERNEL32.dll and
// kernel32.dll must end up as one key.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

// For messages: a lone surrogate is shown in its three-byte form.
std::string utf8(const std::u16string &s) {
    std::string out;
    // The body sets n before the step reads it, so i advances by as many units as decode_utf16
    // took for the character.
    for (size_t i = 0, n; i < s.size(); i += n) {
        char32_t c;
        n = vopa::decode_utf16(s, i, c);
        vopa::append_utf8(out, c);
    }
    return out;
}

// Pads to four digits and grows beyond that as needed, so 0x409 gives "0x0409" and the longest
// result is ten characters. Tests also compare these strings in place of the numbers, so that a
// failure prints hexadecimal.
std::string hex(uint32_t v) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%04x", v);
    return buffer;
}

// Fixture that hands each test the same parsed image through pe. The pointer is to const, so one
// test cannot change what the next one sees.
class WindowsImage : public ::testing::Test {
  protected:
    // The file is read and parsed once per process and kept in function statics. A failure is
    // remembered too: loaded is set before the attempt, so later tests get the stored error at
    // once instead of reading again.
    static const pe_image *load(std::string &error) {
        static pe_image image;
        static std::string load_error;
        static bool loaded = false, ok = false;
        if (!loaded) {
            loaded = true;
            ok = read_pe_image(DORIX_IMAGE, image, load_error);
        }
        error = load_error;
        return ok ? &image : nullptr;
    }

    // A missing file skips or fails depending on the environment, but a file that is there and
    // does not parse is a failure in either case. GoogleTest does not run a test's body after a
    // skip or fatal failure here, so the bodies may use pe without a null check.
    void SetUp() override {
        struct stat st;
        if (stat(DORIX_IMAGE, &st) != 0) {
            // Only the exact value "1" makes the image mandatory; unset, empty or "true" still
            // skips.
            const char *required = getenv("DORIX_IMAGE_REQUIRED");
            if (required && std::string(required) == "1")
                FAIL() << "no image at " DORIX_IMAGE "; build it with the windows preset";
            GTEST_SKIP() << "no image at " DORIX_IMAGE;
        }
        std::string error;
        pe = load(error);
        ASSERT_NE(pe, nullptr) << DORIX_IMAGE << ": " << error;
    }

    // The DLLs of the import directory by lower-case name, each with the
    // functions imported from it.
    std::map<std::string, std::set<std::string>> imports() const {
        std::map<std::string, std::set<std::string>> by_dll;
        // Descriptors whose DLL names differ only in case are merged into one set. A function
        // imported by ordinal appears as "#" and its number, as parse_imports writes it.
        for (const pe_import &dll : pe->imports)
            by_dll[lower(dll.dll)].insert(dll.functions.begin(), dll.functions.end());
        return by_dll;
    }

    // The 16 strings of a string-table block; false when the resource data
    // does not hold 16 counted strings.
    bool string_block(const pe_resource &block, std::vector<std::u16string> &strings) const {
        // pe_read gives nothing when the range is not backed by section data in the file, and the
        // && then keeps data from being dereferenced.
        auto data = pe_read(*pe, block.data_rva, block.data_size);
        return data && test_support::string_block_texts(data->data(), data->size(), strings);
    }

    // Points at the static image inside load, so it stays valid until the process ends and nothing
    // here frees it.
    const pe_image *pe = nullptr;
};

// ---------------------------------------------------------------- headers

TEST_F(WindowsImage, IsAConsoleProgramForX8664) {
    EXPECT_EQ(pe->magic, magic_pe32_plus);
    EXPECT_EQ(pe->machine, machine_amd64);
    EXPECT_EQ(pe->subsystem, subsystem_console);
    // Other bits may be set as well, so each flag is masked out: 0x0022 passes both checks, 0x2022
    // fails the second.
    EXPECT_TRUE(pe->characteristics & file_executable_image);
    EXPECT_FALSE(pe->characteristics & file_dll);
}

TEST_F(WindowsImage, DosHeaderCarriesTheBuiltinMarkerPaddedWithZeros) {
    const std::string marker = "Vopa builtin DLL";
    // The marker's 16 characters fill 0x40 to 0x4f, right behind the 64-byte DOS header, so the PE
    // header may start at 0x51 at the earliest. The assertion also keeps the copy below inside the
    // file, because the parser has found the signature at pe_offset.
    ASSERT_GT(pe->pe_offset, 0x40 + marker.size()) << "no room for the marker and a zero byte";
    EXPECT_EQ(std::string(pe->bytes.begin() + 0x40, pe->bytes.begin() + 0x40 + marker.size()),
              marker);
    // Covers the whole gap from 0x50 up to the PE header, so remains of a DOS stub would show. It
    // asserts, and so stops at the first bad byte instead of reporting hundreds.
    for (size_t at = 0x40 + marker.size(); at < pe->pe_offset; at++)
        ASSERT_EQ(pe->bytes[at], 0) << "at file offset " << hex(uint32_t(at));
}

TEST_F(WindowsImage, ChecksumMatchesTheFile) {
    // Zero in this field means that no checksum was stored. Otherwise the recomputed sum does not
    // depend on the stored one, since pe_checksum reads the field's own bytes as zero.
    if (!pe->checksum)
        GTEST_SKIP() << "the image carries no checksum";
    EXPECT_EQ(hex(pe->checksum), hex(pe_checksum(*pe)));
}

// ---------------------------------------------------------------- start-up

// The symbol table that the linker leaves in the image shows what the
// start-up code was built from.
TEST_F(WindowsImage, StartsAtTheConsoleStartupAndCallsWmainWithoutWildcards) {
    // Needed before the lookups: with an empty table the check that no narrow main is linked in
    // would pass without having looked at anything.
    ASSERT_FALSE(pe->symbols.empty()) << "the image has no symbol table";

    const pe_symbol *entry = pe_find_symbol(*pe, "mainCRTStartup");
    ASSERT_NE(entry, nullptr);
    // Section numbers in COFF symbols start at one; zero means undefined and negative numbers mark
    // absolute or debug symbols, none of which can index sections. With section 1 at 0x1000, a
    // symbol value of 0x3f0 gives the entry point 0x13f0.
    ASSERT_GT(entry->section, 0);
    EXPECT_EQ(hex(pe->sections[entry->section - 1].virtual_address + entry->value),
              hex(pe->entry_point));

    const pe_symbol *wmain = pe_find_symbol(*pe, "wmain");
    ASSERT_NE(wmain, nullptr);
    EXPECT_GT(wmain->section, 0);
    const pe_symbol *main = pe_find_symbol(*pe, "main");
    // A main that is only referenced has section number zero and is accepted; just a definition
    // inside a section counts as linked in.
    EXPECT_TRUE(!main || main->section <= 0) << "a narrow main is linked in";

    // The runtime expands wildcards in the command line when _dowildcard is
    // non-zero. It may live in .bss, whose bytes are not in the file.
    const pe_symbol *wildcard = pe_find_symbol(*pe, "_dowildcard");
    ASSERT_NE(wildcard, nullptr);
    ASSERT_GT(wildcard->section, 0);
    const pe_section &s = pe->sections[wildcard->section - 1];
    uint32_t value = 0;
    // Collects the four bytes of the int in little-endian order. The loader fills a section with
    // zeros beyond raw_size, so such bytes add nothing; in a section with raw_size 0 that holds
    // for all four and value stays 0.
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t at = wildcard->value + i;
        if (at < s.raw_size)
            value |= uint32_t(pe->bytes[s.raw_offset + at]) << (8 * i);
    }
    EXPECT_EQ(value, 0u);
}

// mingw's own C99 printf reads %s in a wide format as a narrow string; the
// program's swprintf must be the runtime's, where it is a wide one.
TEST_F(WindowsImage, FormatsWithTheRuntimesPrintfNotMingws) {
    // Without symbols both lookups below would return null and the test would pass for the wrong
    // reason.
    ASSERT_FALSE(pe->symbols.empty()) << "the image has no symbol table";
    for (const char *name : {"__mingw_pformat", "__mingw_wpformat"})
        EXPECT_EQ(pe_find_symbol(*pe, name), nullptr) << name << " is linked in";
    // The runtime's headers define swprintf inline on top of this one export, so its import shows
    // which implementation formats the wide text.
    EXPECT_TRUE(imports()["ucrtbase.dll"].count("__stdio_common_vswprintf"));
}

// ---------------------------------------------------------------- imports

TEST_F(WindowsImage, ImportsExactlyTheRuntimeAndTheSystemDlls) {
    std::set<std::string> dlls;
    for (const auto &[dll, functions] : imports())
        dlls.insert(dll);
    // Comparing whole sets catches a missing DLL as well as an additional one, for instance an
    // api-ms-win-crt library in place of ucrtbase.dll.
    EXPECT_EQ(dlls, (std::set<std::string>{"ucrtbase.dll", "kernel32.dll", "user32.dll",
                                           "shell32.dll", "ntdll.dll"}));
}

// user32, shell32 and ntdll each give the program exactly one function; a
// second import from one of them is a runtime or kernel32 function that the
// link resolved from the wrong library.
TEST_F(WindowsImage, TakesOneFunctionEachFromUser32Shell32AndNtdll) {
    // imports() builds a new map at each call, so it is kept here. Indexing a DLL that is not
    // imported creates an empty set, which then fails the comparison with a readable message.
    auto by_dll = imports();
    EXPECT_EQ(by_dll["user32.dll"], std::set<std::string>{"LoadStringW"});
    EXPECT_EQ(by_dll["shell32.dll"], std::set<std::string>{"ShellExecuteExW"});
    EXPECT_EQ(by_dll["ntdll.dll"], std::set<std::string>{"_vsnprintf"});
}

// The Win32 functions that the program can call are those that the native
// build's headers declare; each one that the image imports must come from
// the DLL that provides it: kernel32, but for the three above.
TEST_F(WindowsImage, ImportsEachWin32FunctionFromItsDll) {
    // Maps a function name to the DLL that must provide it, filled from the declarations in the
    // two headers.
    std::map<std::string, std::string> home;
    for (const char *header : {"windows.h", "shellapi.h"}) {
        std::ifstream in(std::string(DORIX_SOURCE_DIR "/platform/include/") + header);
        ASSERT_TRUE(in) << header;
        std::stringstream text;
        text << in.rdbuf();
        std::string source = text.str();
        // Captures the name between the calling convention and the opening parenthesis, so "BOOL
        // WINAPI CloseHandle(HANDLE h)" yields CloseHandle. A declaration written without WINAPI
        // or __cdecl is not seen.
        std::regex declaration(R"((?:WINAPI|__cdecl)\s+(\w+)\s*\()");
        for (std::sregex_iterator m(source.begin(), source.end(), declaration), end; m != end; ++m)
            home[(*m)[1]] = header == std::string("shellapi.h") ? "shell32.dll" : "kernel32.dll";
    }
    // These must follow the loop, so that they replace the kernel32 entry which a declaration in
    // windows.h would have produced.
    home["LoadStringW"] = "user32.dll";
    home["_vsnprintf"] = "ntdll.dll";
    // Guards against a change in the headers' style that the expression no longer matches; the
    // loop below would then have next to nothing to compare.
    ASSERT_GT(home.size(), 30u) << "the headers' declarations were not found";

    size_t checked = 0;
    for (const auto &[dll, functions] : imports()) {
        for (const std::string &function : functions) {
            auto it = home.find(function);
            // Imports that the headers do not declare, such as malloc, are passed over here; the
            // next test deals with the runtime's functions.
            if (it == home.end())
                continue;
            EXPECT_EQ(dll, it->second) << function;
            checked++;
        }
    }
    EXPECT_GT(checked, 30u) << "the image imports few of the declared functions";
}

TEST_F(WindowsImage, ImportsTheRuntimeFunctionsFromUcrtbase) {
    std::istringstream runtime("malloc free memcpy memmove strcmp strlen strchr _strdup getenv "
                               "fwrite wcslen wcscmp wcschr wcsrchr wcspbrk wcscpy _wcsdup "
                               "__acrt_iob_func __stdio_common_vsprintf __stdio_common_vswprintf");
    auto by_dll = imports();
    for (std::string function; runtime >> function;) {
        // A listed function need not be imported at all; the loop objects only when another DLL
        // supplies it. That can happen in a link, since ntdll.dll exports memcpy, strlen and
        // others too. The two checks after the loop make sure that ucrtbase.dll is really in use.
        for (const auto &[dll, functions] : by_dll) {
            if (dll != "ucrtbase.dll") {
                EXPECT_FALSE(functions.count(function)) << function << " from " << dll;
            }
        }
    }
    EXPECT_TRUE(by_dll["ucrtbase.dll"].count("malloc"));
    EXPECT_TRUE(by_dll["ucrtbase.dll"].count("getenv"));
}

// --version reports the project's version in this build too.
TEST_F(WindowsImage, CarriesTheProjectsVersion) {
    std::string bytes;
    // Spells the text as UTF-16 little-endian by putting a zero byte behind each ASCII character.
    // The line feed belongs to the searched text, so a version 1.2 is not found inside 1.2.3.
    for (char c : std::string("dorix " DORIX_VERSION "\n"))
        bytes += {c, '\0'};
    // Built from iterators because the image is full of zero bytes, at which a C string would end.
    std::string image(pe->bytes.begin(), pe->bytes.end());
    EXPECT_NE(image.find(bytes), std::string::npos) << "no UTF-16 text \"dorix " DORIX_VERSION "\"";
}

// ---------------------------------------------------------------- string table

const char16_t english_usage[] =
    uR"(Start a program, or open a document in the program normally used for files
with that suffix.
Usage:
dorix [options] program_filename [...]
dorix [options] document_filename

Options:
"title"        Specifies the title of the child windows.
/d directory   Start the program in the specified directory.
/b             Don't create a new console for the program.
/i             Start the program with fresh environment variables.
/min           Start the program minimized.
/max           Start the program maximized.
/low           Start the program in the idle priority class.
/normal        Start the program in the normal priority class.
/high          Start the program in the high priority class.
/realtime      Start the program in the realtime priority class.
/abovenormal   Start the program in the abovenormal priority class.
/belownormal   Start the program in the belownormal priority class.
/node n        Start the program on the specified NUMA node.
/affinity mask Start the program with the specified affinity mask.
/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).
/wait          Wait for the program to finish, then exit with its exit code.
/unix          Use a Unix filename and start the file like Windows Explorer.
/exec          Exec the specified file (for internal Vopa usage).
/ProgIDOpen    Open a document using the specified progID.
/?             Display this help and exit.
)";
const char16_t english_launch_failure[] = u"Application could not be started, or no application "
                                          u"associated with the specified file.\nShellExecuteEx "
                                          u"failed";
const char16_t english_bad_unix_name[] =
    u"Could not translate the specified Unix filename to a DOS filename.";

const uint32_t block = 7; // IDs 96 to 111
// String resources are stored in blocks of sixteen, and block n starts at ID (n - 1) * 16, so
// block 7 starts at 96. The three messages therefore sit at indexes 5, 7 and 8 of the block.
const uint32_t first_id = (block - 1) * 16;
const uint32_t usage_id = 101, launch_failure_id = 103, bad_unix_name_id = 104;

using test_support::string_table_version;
using test_support::string_table_versions;
using test_support::version_text;

const char16_t *const option_words[] = {
    u"/d",    u"/b",        u"/i",           u"/min",         u"/max",  u"/low",      u"/normal",
    u"/high", u"/realtime", u"/abovenormal", u"/belownormal", u"/node", u"/affinity", u"/machine",
    u"/wait", u"/unix",     u"/exec",        u"/ProgIDOpen",  u"/?"};

// Splits at line feeds and drops them. Empty lines in the middle are kept, but a final line feed
// adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::u16string> lines(const std::u16string &text) {
    std::vector<std::u16string> result;
    size_t start = 0;
    for (size_t end; (end = text.find(u'\n', start)) != std::u16string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size())
        result.push_back(text.substr(start));
    return result;
}

bool has_line_starting_with(const std::u16string &text, const std::u16string &word) {
    for (const std::u16string &line : lines(text)) {
        // The word must fill the line or be followed by a blank. Otherwise "/b" would be satisfied
        // by the "/belownormal" line even if its own were missing.
        if (line.compare(0, word.size(), word) == 0 &&
            (line.size() == word.size() || line[word.size()] == u' '))
            return true;
    }
    return false;
}

TEST_F(WindowsImage, StringTableIsBlockSevenInTheThirtyTwoLanguages) {
    std::set<uint32_t> names;
    std::set<std::string> languages;
    for (const pe_resource &r : pe->resources) {
        if (r.type != rt_string)
            continue;
        // Block numbers are collected in all languages before the filter on block, so that a stray
        // second block is noticed.
        names.insert(r.name);
        EXPECT_TRUE(r.name_string.empty()) << "a string block named by a string";
        if (r.name == block) {
            // The insertion reports false when the language is already in the set, which would
            // mean two copies of the block for one language.
            EXPECT_TRUE(languages.insert(hex(r.language)).second) << hex(r.language) << " twice";
        }
    }
    EXPECT_EQ(names, std::set<uint32_t>{block});
    std::set<std::string> expected;
    for (const string_table_version &v : string_table_versions)
        expected.insert(hex(v.language));
    EXPECT_EQ(languages, expected);
}

TEST_F(WindowsImage, EachLanguageVersionHoldsTheThreeMessages) {
    std::map<uint32_t, std::vector<std::u16string>> blocks;
    for (const pe_resource &r : pe->resources) {
        if (r.type == rt_string && r.name == block) {
            std::vector<std::u16string> strings;
            ASSERT_TRUE(string_block(r, strings)) << hex(r.language) << ": malformed block";
            blocks[r.language] = strings;
        }
    }
    // Must precede the indexing below, which would otherwise create an empty vector whose elements
    // us then reads out of bounds. The reference stays good because the map is not changed after
    // this.
    ASSERT_TRUE(blocks.count(0x0409)) << "no English (United States) version";
    const std::vector<std::u16string> &us = blocks[0x0409];
    EXPECT_EQ(utf8(us[usage_id - first_id]), utf8(english_usage));
    EXPECT_EQ(utf8(us[launch_failure_id - first_id]), utf8(english_launch_failure));
    EXPECT_EQ(utf8(us[bad_unix_name_id - first_id]), utf8(english_bad_unix_name));

    // The British text is derived from the American one, so there is only one long text to
    // maintain. Both words have nine letters and occur once each; if one disappeared from
    // english_usage, replace would throw on npos.
    std::u16string british_usage = english_usage;
    for (auto [american, british] :
         {std::pair{u"minimized", u"minimised"}, std::pair{u"maximized", u"maximised"}})
        british_usage.replace(british_usage.find(american), 9, british);

    for (const string_table_version &v : string_table_versions) {
        SCOPED_TRACE(hex(v.language) + " " + v.name);
        auto found = blocks.find(v.language);
        if (found == blocks.end()) {
            // Reports and goes on, so that one missing language does not hide the results of the
            // others.
            ADD_FAILURE() << "no version";
            continue;
        }
        const std::vector<std::u16string> &strings = found->second;
        // Goes through all sixteen slots: the three messages must have text and the other thirteen
        // must be empty. No slot may hold a carriage return or a tab, so lines end in a bare line
        // feed.
        for (uint32_t id = first_id; id < first_id + 16; id++) {
            const std::u16string &s = strings[id - first_id];
            bool message = id == usage_id || id == launch_failure_id || id == bad_unix_name_id;
            EXPECT_EQ(s.empty(), !message) << "string " << id;
            EXPECT_EQ(s.find_first_of(u"\r\t"), std::u16string::npos) << "string " << id;
        }
        const std::u16string &usage = strings[usage_id - first_id];
        const std::u16string &failure = strings[launch_failure_id - first_id];
        const std::u16string &bad_name = strings[bad_unix_name_id - first_id];
        // The loop above has already reported an empty message; going on would call back() on an
        // empty string, which is undefined.
        if (usage.empty() || failure.empty() || bad_name.empty())
            continue;

        EXPECT_EQ(usage.back(), u'\n') << "the usage text ends with a line feed";
        EXPECT_NE(failure.back(), u'\n');
        EXPECT_NE(bad_name.back(), u'\n');
        if (v.language != 0x0001) {
            EXPECT_NE(failure.find(u"ShellExecuteEx"), std::u16string::npos);
        }

        // Compares a string with the image's own American version in the way that the version
        // table prescribes. The british case uses british_usage whatever the ID, so it fits only
        // the usage text. A translated string merely has to differ, which catches English text
        // left in place.
        auto check = [&](version_text how, const std::u16string &s, uint32_t id) {
            const std::u16string &reference = us[id - first_id];
            if (how == version_text::english) {
                EXPECT_EQ(utf8(s), utf8(reference)) << "string " << id << " is the English text";
            } else if (how == version_text::british) {
                EXPECT_EQ(utf8(s), utf8(british_usage)) << "string " << id;
            } else {
                EXPECT_NE(utf8(s), utf8(reference)) << "string " << id << " is translated";
            }
        };
        check(v.usage, usage, usage_id);
        check(v.launch_failure, failure, launch_failure_id);
        check(v.bad_unix_name, bad_name, bad_unix_name_id);

        // A translated usage text keeps the command name in its synopsis and
        // the option words as English spells them, each starting its line.
        int synopsis = 0;
        // Counts lines that begin with the six characters "dorix ", one for programs and one for
        // documents. A shorter line simply compares unequal.
        for (const std::u16string &line : lines(usage))
            synopsis += line.compare(0, 6, u"dorix ") == 0;
        EXPECT_EQ(synopsis, 2) << "synopsis lines naming dorix";
        for (const char16_t *word : option_words) {
            // The word is turned into a string so that characters and not pointers are compared.
            // Versions without machine_line must lack the "/machine" line, so its presence there
            // fails as well.
            bool expected = v.machine_line || word != std::u16string(u"/machine");
            EXPECT_EQ(has_line_starting_with(usage, word), expected) << utf8(word);
        }
        // The check above looks only at the start of lines; this one rules the word out anywhere
        // in the text.
        if (!v.machine_line) {
            EXPECT_EQ(usage.find(u"/machine"), std::u16string::npos);
        }
    }
}

} // namespace
