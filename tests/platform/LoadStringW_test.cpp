// LoadStringW: the version of the string table that the environment's
// locale names, the English texts, truncation, the in-place pointer and the
// errors for strings that do not exist. The language is chosen once per
// process, at the first load, so every case loads in a child of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ntdll/ntdll.h"
#include "support/child.h"
#include "support/res_image.h"

extern "C" const unsigned char vopa_module_resources[];
extern "C" const unsigned char vopa_module_resources_end[];

namespace {

// ---------------------------------------------------------------- the image

// Where each language version of string block 7 lies in the embedded image,
// found by reading the .res records here, independently of the loader.
struct block_version {
    LANGID language;
    const unsigned char *begin;
    const unsigned char *end;
};

std::vector<block_version> versions_of_block_7() {
    std::vector<block_version> out;
    for (const test_support::res_record &r :
         test_support::res_records(vopa_module_resources, vopa_module_resources_end))
        if (r.type == test_support::res_string_type && r.name == 7)
            out.push_back({r.language, r.data, r.data + r.size});
    return out;
}

// The language of the version that holds text, 0xFFFF for none.
unsigned language_holding(const WCHAR *text) {
    for (const block_version &v : versions_of_block_7())
        if ((const unsigned char *)text >= v.begin && (const unsigned char *)text < v.end)
            return v.language;
    return 0xFFFF;
}

// ---------------------------------------------------------------- children

using env = std::vector<std::pair<const char *, const char *>>;

// Runs body in a child whose locale variables are exactly those of e, and
// returns what it answers.
std::string in_child(const env &e, const std::function<std::string()> &body) {
    return test_support::answer_in_child([&] {
        test_support::set_variables({{"LANGUAGE", nullptr},
                                     {"LC_ALL", nullptr},
                                     {"LC_MESSAGES", nullptr},
                                     {"LANG", nullptr}});
        test_support::set_variables(e);
        return body();
    });
}

std::string hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// The language of the version that string 101 comes from, through the
// read-only pointer that a buffer size of 0 returns.
std::string chosen_language() {
    const WCHAR *text = nullptr;
    int n = LoadStringW(GetModuleHandleW(nullptr), 101, (LPWSTR)&text, 0);
    if (n <= 0)
        return "none";
    return hex(language_holding(text));
}

std::u16string load(UINT id) {
    WCHAR buffer[2048];
    int n = LoadStringW(GetModuleHandleW(nullptr), id, buffer, 2048);
    return std::u16string(buffer, n > 0 ? n : 0);
}

// ---------------------------------------------------------------- language choice

struct language_case {
    env e;
    unsigned expected;
};

const language_case language_cases[] = {
    // Every version, by a natural locale name.
    {{{"LANG", "ar_SA.UTF-8"}}, 0x0001},
    {{{"LANG", "ca_ES.UTF-8"}}, 0x0003},
    {{{"LANG", "cs_CZ.UTF-8"}}, 0x0005},
    {{{"LANG", "da_DK.UTF-8"}}, 0x0006},
    {{{"LANG", "de_DE.UTF-8"}}, 0x0007},
    {{{"LANG", "en_GB.UTF-8"}}, 0x0009},
    {{{"LANG", "es_ES.UTF-8"}}, 0x000a},
    {{{"LANG", "fi_FI.UTF-8"}}, 0x000b},
    {{{"LANG", "fr_FR.UTF-8"}}, 0x000c},
    {{{"LANG", "he_IL.UTF-8"}}, 0x000d},
    {{{"LANG", "hu_HU.UTF-8"}}, 0x000e},
    {{{"LANG", "it_IT.UTF-8"}}, 0x0010},
    {{{"LANG", "ja_JP.UTF-8"}}, 0x0011},
    {{{"LANG", "ko_KR.UTF-8"}}, 0x0012},
    {{{"LANG", "nl_NL.UTF-8"}}, 0x0013},
    {{{"LANG", "pl_PL.UTF-8"}}, 0x0015},
    {{{"LANG", "ro_RO.UTF-8"}}, 0x0018},
    {{{"LANG", "ru_RU.UTF-8"}}, 0x0019},
    {{{"LANG", "hr_HR.UTF-8"}}, 0x001a},
    {{{"LANG", "sv_SE.UTF-8"}}, 0x001d},
    {{{"LANG", "tr_TR.UTF-8"}}, 0x001f},
    {{{"LANG", "uk_UA.UTF-8"}}, 0x0022},
    {{{"LANG", "sl_SI.UTF-8"}}, 0x0024},
    {{{"LANG", "lt_LT.UTF-8"}}, 0x0027},
    {{{"LANG", "ka_GE.UTF-8"}}, 0x0037},
    {{{"LANG", "zh_TW.UTF-8"}}, 0x0404},
    {{{"LANG", "en_US.UTF-8"}}, 0x0409},
    {{{"LANG", "nb_NO.UTF-8"}}, 0x0414},
    {{{"LANG", "pt_BR.UTF-8"}}, 0x0416},
    {{{"LANG", "zh_CN.UTF-8"}}, 0x0804},
    {{{"LANG", "pt_PT.UTF-8"}}, 0x0816},
    {{{"LANG", "ast_ES.UTF-8"}}, 0x8018},
    // No locale, C and POSIX are US English.
    {{}, 0x0409},
    {{{"LANG", "C"}}, 0x0409},
    {{{"LANG", "POSIX"}}, 0x0409},
    {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, 0x0409},
    // Other spellings and territories: the neutral rule and the variants.
    {{{"LANG", "de_AT"}}, 0x0007},
    {{{"LANG", "de"}}, 0x0007},
    {{{"LANG", "fr_CA.ISO-8859-1"}}, 0x000c},
    {{{"LANG", "es_MX.UTF-8"}}, 0x000a},
    {{{"LANG", "en_AU.UTF-8"}}, 0x0009},
    {{{"LANG", "en_SG.UTF-8"}}, 0x0009},
    {{{"LANG", "en"}}, 0x0409},
    {{{"LANG", "no_NO"}}, 0x0414},
    {{{"LANG", "nb"}}, 0x0414},
    {{{"LANG", "pt"}}, 0x0416},
    {{{"LANG", "pt_AO.UTF-8"}}, 0x0816},
    {{{"LANG", "zh_HK.UTF-8"}}, 0x0404},
    {{{"LANG", "zh_SG.UTF-8"}}, 0x0804},
    {{{"LANG", "zh"}}, 0x0804},
    {{{"LANG", "sr_RS@latin"}}, 0x001a},
    {{{"LANG", "sr_RS.UTF-8"}}, 0x001a},
    {{{"LANG", "ca_ES.UTF-8@valencia"}}, 0x0003},
    {{{"LANG", "ast_ES"}}, 0x8018},
    {{{"LANG", "iw_IL"}}, 0x000d},
    {{{"LANG", "DE_de.utf8"}}, 0x0007},
    // Languages without a version read US English.
    {{{"LANG", "el_GR.UTF-8"}}, 0x0409},
    {{{"LANG", "nn_NO.UTF-8"}}, 0x0409},
    {{{"LANG", "x"}}, 0x0409},
    // LC_ALL, then LC_MESSAGES, then LANG; an empty one does not count, and
    // the first set one decides even when it has no version.
    {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "de_DE"}}, 0x000c},
    {{{"LC_MESSAGES", "ja_JP"}, {"LANG", "de_DE"}}, 0x0011},
    {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "de_DE"}}, 0x0011},
    {{{"LC_ALL", "el_GR"}, {"LANG", "de_DE"}}, 0x0409},
    // LANGUAGE comes first: its first entry with a version wins, else the
    // locale decides.
    {{{"LANGUAGE", "fi"}, {"LANG", "de_DE"}}, 0x000b},
    {{{"LANGUAGE", "fy:el:ko"}, {"LANG", "de_DE"}}, 0x0012},
    {{{"LANGUAGE", "fy:el"}, {"LANG", "de_DE"}}, 0x0007},
    {{{"LANGUAGE", "::pt_BR:pt"}, {"LANG", "C"}}, 0x0416},
    {{{"LANGUAGE", "en_GB:de"}, {"LANG", "fr_FR"}}, 0x0009},
    {{{"LANGUAGE", "sr@latin:ru"}}, 0x001a},
    {{{"LANGUAGE", "C:de"}, {"LANG", "fr_FR"}}, 0x0409},
    {{{"LANGUAGE", ""}, {"LANG", "ko_KR.UTF-8"}}, 0x0012},
    {{{"LANGUAGE", "ja"}, {"LC_ALL", "C"}}, 0x0011},
};

TEST(LoadStringW, chooses_the_version_the_locale_names) {
    for (const language_case &c : language_cases) {
        std::string trace;
        for (const auto &[name, value] : c.e)
            trace += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(in_child(c.e, chosen_language), hex(c.expected));
    }
}

TEST(LoadStringW, language_is_chosen_once_per_process) {
    std::string answer = in_child({{"LANG", "de_DE.UTF-8"}}, [] {
        std::string first = chosen_language();
        setenv("LANG", "fr_FR.UTF-8", 1);
        setenv("LANGUAGE", "ja", 1);
        return first + " " + chosen_language();
    });
    EXPECT_EQ(answer, "0x0007 0x0007");
}

TEST(LoadStringW, loads_the_chosen_translation) {
    // The texts come out of the image decoded: a translation of each of
    // 101, 103 and 104 in a non-Latin script.
    std::string answer = in_child({{"LANG", "ja_JP.UTF-8"}}, [] {
        return vopa::unix_from_utf16(load(104)) + "|" +
               vopa::unix_from_utf16(load(103).substr(load(103).find(u'\n'))) + "|" +
               vopa::unix_from_utf16(load(101).substr(0, 12));
    });
    EXPECT_EQ(answer, "指定された Unix ファイル名を DOS ファイル名に変換できませんでした。|"
                      "\nShellExecuteEx に失敗しました|プログラムを起動するか、");
}

// ---------------------------------------------------------------- the English texts

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LoadStringW, english_texts_exactly) {
    std::string answer = in_child({{"LANG", "C"}}, [] {
        return vopa::unix_from_utf16(load(101)) + '\0' + vopa::unix_from_utf16(load(103)) + '\0' +
               vopa::unix_from_utf16(load(104));
    });
    std::string usage = read_file(DORIX_SOURCE_DIR "/tests/fixtures/usage_en.txt");
    ASSERT_EQ(usage.size(), 1425u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 27);
    EXPECT_EQ(answer, usage + '\0' +
                          "Application could not be started, or no application associated with "
                          "the specified file.\nShellExecuteEx failed" +
                          '\0' +
                          "Could not translate the specified Unix filename to a DOS filename.");
}

// ---------------------------------------------------------------- buffers and errors

const char16_t english_104[] =
    u"Could not translate the specified Unix filename to a DOS filename.";

struct buffer_case {
    UINT id;
    int size;
    int expected;
};

// Copies at most size - 1 characters and a NUL, and returns their count.
const buffer_case buffer_cases[] = {{104, 2048, 66},   {104, 67, 66},     {104, 66, 65},
                                    {104, 10, 9},      {104, 2, 1},       {104, 1, 0},
                                    {101, 2048, 1425}, {101, 1425, 1424}, {103, 2048, 109}};

TEST(LoadStringW, copies_into_the_buffer) {
    std::string answer = in_child({{"LANG", "en_US.UTF-8"}}, [] {
        std::string out;
        for (const buffer_case &c : buffer_cases) {
            std::u16string full = load(c.id);
            std::vector<WCHAR> buffer(c.size + 1, u'#');
            int n = LoadStringW(GetModuleHandleW(nullptr), c.id, buffer.data(), c.size);
            bool ok = n == c.expected && std::u16string(buffer.data(), n) == full.substr(0, n) &&
                      buffer[n] == 0 && buffer[c.size] == u'#';
            out += ok ? "."
                      : "[" + std::to_string(c.id) + "/" + std::to_string(c.size) + ": " +
                            std::to_string(n) + "]";
        }
        return out;
    });
    EXPECT_EQ(answer, std::string(std::size(buffer_cases), '.'));
}

TEST(LoadStringW, size_zero_returns_the_text_in_place) {
    std::string answer = in_child({{"LANG", "C"}}, [] {
        const WCHAR *text = nullptr;
        int n = LoadStringW(GetModuleHandleW(nullptr), 104, (LPWSTR)&text, 0);
        if (n <= 0)
            return std::string("failed");
        const WCHAR *again = nullptr;
        LoadStringW(GetModuleHandleW(nullptr), 104, (LPWSTR)&again, 0);
        // In place: inside the image, and the same text each time.
        return std::to_string(n) + " " + vopa::unix_from_utf16(std::u16string(text, n)) + " " +
               hex(language_holding(text)) + (again == text ? " same" : " moved");
    });
    EXPECT_EQ(answer, "66 " + vopa::unix_from_utf16(english_104) + " 0x0409 same");
}

struct missing_case {
    const char16_t *module; // nullptr: the program
    UINT id;
    int size;
    DWORD error;
};

const missing_case missing_cases[] = {
    // Empty slots of block 7 (IDs 96 to 111).
    {nullptr, 96, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 100, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 102, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 111, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    // Blocks that do not exist.
    {nullptr, 0, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 95, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 112, 2048, ERROR_RESOURCE_NAME_NOT_FOUND},
    {nullptr, 65535, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    // The layer's DLLs have no resources.
    {u"user32.dll", 104, 2048, ERROR_RESOURCE_DATA_NOT_FOUND},
};

TEST(LoadStringW, missing_strings_fail_with_the_resource_error) {
    std::string answer = in_child({{"LANG", "C"}}, [] {
        std::string out;
        for (const missing_case &c : missing_cases) {
            WCHAR buffer[2048] = u"unchanged";
            SetLastError(0);
            int n = LoadStringW(GetModuleHandleW(c.module), c.id, buffer, c.size);
            DWORD error = GetLastError();
            bool untouched = c.size == 0 || std::u16string(buffer) == u"unchanged";
            out += std::to_string(c.id) + ":" + std::to_string(n) + "," + std::to_string(error) +
                   (untouched ? " " : "! ");
        }
        return out;
    });
    std::string expected;
    for (const missing_case &c : missing_cases)
        expected += std::to_string(c.id) + ":0," + std::to_string(c.error) + " ";
    EXPECT_EQ(answer, expected);
}

TEST(LoadStringW, null_module_is_the_program) {
    std::string answer = in_child({{"LANG", "C"}}, [] {
        WCHAR buffer[100];
        int n = LoadStringW(nullptr, 104, buffer, 100);
        return std::to_string(n) + " " + vopa::unix_from_utf16(buffer);
    });
    EXPECT_EQ(answer, "66 " + vopa::unix_from_utf16(english_104));
}

} // namespace
