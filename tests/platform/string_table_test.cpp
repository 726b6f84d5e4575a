// The program's string table as the build embeds it: the 32 language
// versions of block 7, which of their texts are the English ones word for
// word, and the rules that every text keeps (line feeds, the option words
// of the usage text, length), read from the compiled image.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ntdll/ntdll.h"
#include "support/res_image.h"
#include "support/string_table_versions.h"

extern "C" const unsigned char vopa_module_resources[];
extern "C" const unsigned char vopa_module_resources_end[];

namespace {

// ---------------------------------------------------------------- reading the image

struct string_block {
    int block; // resource name: (ID / 16) + 1
    LANGID language;
    std::map<UINT, std::u16string> strings;
};

// Every RT_STRING record of the image; other records are counted in others.
std::vector<string_block> read_string_blocks(int &others) {
    std::vector<string_block> out;
    others = 0;
    for (const test_support::res_record &r :
         test_support::res_records(vopa_module_resources, vopa_module_resources_end)) {
        if (r.type == test_support::res_string_type) {
            string_block b{r.name, r.language, {}};
            std::vector<std::u16string> texts;
            EXPECT_TRUE(test_support::string_block_texts(r.data, r.size, texts))
                << "block " << r.name << " runs past its record";
            for (size_t entry = 0; entry < texts.size(); entry++)
                if (!texts[entry].empty())
                    b.strings[UINT((r.name - 1) * 16 + entry)] = texts[entry];
            out.push_back(b);
        } else if (r.type != 0) { // type 0: the empty record that opens a .res
            others++;
        }
    }
    return out;
}

std::map<LANGID, std::map<UINT, std::u16string>> versions() {
    int others;
    std::map<LANGID, std::map<UINT, std::u16string>> out;
    for (const string_block &b : read_string_blocks(others))
        out[b.language] = b.strings;
    return out;
}

// ---------------------------------------------------------------- expectations

using test_support::string_table_version;
using test_support::string_table_versions;
using test_support::version_text;

// The option column of the usage text, in the English order.
const char16_t *const option_words[] = {
    u"\"title\"",
    u"/d directory",
    u"/b",
    u"/i",
    u"/min",
    u"/max",
    u"/low",
    u"/normal",
    u"/high",
    u"/realtime",
    u"/abovenormal",
    u"/belownormal",
    u"/node n",
    u"/affinity mask",
    u"/machine arch",
    u"/wait",
    u"/unix",
    u"/exec",
    u"/ProgIDOpen",
    u"/?",
};
constexpr size_t description_column = 15;

std::vector<std::u16string_view> lines_of(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    while (!text.empty()) {
        size_t lf = text.find(u'\n');
        lines.push_back(text.substr(0, lf));
        text = lf == text.npos ? std::u16string_view() : text.substr(lf + 1);
    }
    return lines;
}

std::u16string replace_once(std::u16string s, std::u16string_view from, std::u16string_view to) {
    size_t at = s.find(from);
    if (at != s.npos)
        s.replace(at, from.size(), to);
    return s;
}

// The option words that begin lines of a usage text, in order, each padded
// with blanks to the description column; continuation lines are indented
// to that column. A misaligned line is reported as such.
std::vector<std::u16string> option_column(std::u16string_view usage) {
    std::vector<std::u16string> out;
    bool in_options = false;
    for (std::u16string_view line : lines_of(usage)) {
        bool option = false;
        for (std::u16string_view word : option_words) {
            if (line.starts_with(word) && line.size() > description_column &&
                line.substr(word.size(), description_column - word.size())
                        .find_first_not_of(u' ') == line.npos &&
                line[description_column] != u' ') {
                out.emplace_back(word);
                option = true;
                break;
            }
        }
        if (option) {
            in_options = true;
        } else if (in_options) {
            bool continuation =
                line.size() > description_column &&
                line.substr(0, description_column).find_first_not_of(u' ') == line.npos &&
                line[description_column] != u' ';
            if (!continuation)
                out.push_back(u"misaligned: " + std::u16string(line));
        }
    }
    return out;
}

// ---------------------------------------------------------------- the tests

TEST(string_table, thirty_two_versions_of_block_7_only) {
    int others;
    std::vector<string_block> blocks = read_string_blocks(others);
    EXPECT_EQ(others, 0);
    std::vector<LANGID> languages;
    for (const string_block &b : blocks) {
        EXPECT_EQ(b.block, 7);
        languages.push_back(b.language);
        std::vector<UINT> ids;
        for (const auto &[id, text] : b.strings)
            ids.push_back(id);
        EXPECT_EQ(ids, (std::vector<UINT>{101, 103, 104})) << std::hex << b.language;
    }
    std::sort(languages.begin(), languages.end());
    std::vector<LANGID> expected;
    for (const string_table_version &c : string_table_versions)
        expected.push_back(c.language);
    EXPECT_EQ(languages, expected);
}

TEST(string_table, english_texts_and_translations) {
    auto all = versions();
    const std::map<UINT, std::u16string> &us = all[0x0409];
    ASSERT_EQ(us.at(101).size(), 1425u);
    EXPECT_EQ(us.at(103), u"Application could not be started, or no application associated "
                          u"with the specified file.\nShellExecuteEx failed");
    EXPECT_EQ(us.at(104), u"Could not translate the specified Unix filename to a DOS filename.");
    std::u16string neutral_usage =
        replace_once(replace_once(us.at(101), u"/min           Start the program minimized.",
                                  u"/min           Start the program minimised."),
                     u"/max           Start the program maximized.",
                     u"/max           Start the program maximised.");
    ASSERT_NE(neutral_usage, us.at(101));

    for (const string_table_version &c : string_table_versions) {
        SCOPED_TRACE(c.name);
        const std::map<UINT, std::u16string> &v = all[c.language];
        const version_text kinds[] = {c.usage, c.launch_failure, c.bad_unix_name};
        const UINT ids[] = {101, 103, 104};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(ids[i]);
            ASSERT_TRUE(v.count(ids[i]));
            const std::u16string &text = v.at(ids[i]);
            switch (kinds[i]) {
            case version_text::english:
                EXPECT_EQ(text, us.at(ids[i]));
                break;
            case version_text::british:
                EXPECT_EQ(text, neutral_usage);
                break;
            case version_text::own:
                EXPECT_NE(text, us.at(ids[i]));
                EXPECT_NE(text, neutral_usage);
                break;
            }
        }
    }
}

TEST(string_table, every_text_keeps_the_rules) {
    auto all = versions();
    for (const string_table_version &c : string_table_versions) {
        SCOPED_TRACE(c.name);
        for (const auto &[id, text] : all[c.language]) {
            SCOPED_TRACE(id);
            // The program's message buffer holds 2047 characters and a NUL.
            EXPECT_LT(text.size(), 2047u);
            EXPECT_EQ(text.find_first_of(u"\r\t"), text.npos);
            // Decoded from UTF-8: no replacement characters, no C1 controls
            // (UTF-8 read as Latin-1), no surrogates out of place.
            for (char16_t ch : text) {
                EXPECT_NE(ch, u'\uFFFD');
                EXPECT_FALSE(ch >= 0x80 && ch <= 0x9F) << std::hex << (unsigned)ch;
                EXPECT_FALSE(ch >= 0xD800 && ch <= 0xDFFF) << std::hex << (unsigned)ch;
            }
        }
        const std::u16string &usage = all[c.language][101];
        const std::u16string &failure = all[c.language][103];
        const std::u16string &unix_name = all[c.language][104];

        // 101 ends with one line feed; 103 and 104 never do.
        EXPECT_TRUE(usage.ends_with(u"\n") && !usage.ends_with(u"\n\n"));
        EXPECT_EQ(unix_name.find(u'\n'), unix_name.npos);
        // 103 is a sentence and then the failed call on a line of its own.
        EXPECT_EQ(std::count(failure.begin(), failure.end(), u'\n'), 1);
        EXPECT_FALSE(failure.ends_with(u"\n") || failure.starts_with(u"\n"));
        bool names_the_call =
            failure.substr(failure.find(u'\n')).find(u"ShellExecuteEx") != std::u16string::npos;
        EXPECT_EQ(names_the_call, c.language != 0x0001);

        // The usage text: two synopsis lines with the command's name, and
        // every option word in the English order, aligned; no trailing
        // blanks.
        int synopsis = 0;
        for (std::u16string_view line : lines_of(usage)) {
            synopsis += line.starts_with(u"dorix [");
            EXPECT_FALSE(line.ends_with(u" ")) << vopa::unix_from_utf16(line);
        }
        EXPECT_EQ(synopsis, 2);
        std::vector<std::u16string> expected(std::begin(option_words), std::end(option_words));
        if (!c.machine_line)
            expected.erase(std::find(expected.begin(), expected.end(), u"/machine arch"));
        EXPECT_EQ(option_column(usage), expected);
    }
}

// The texts come through windres decoded as the UTF-8 they are written in:
// a translation in each of the non-Latin scripts holds its letters.
struct script_case {
    LANGID language;
    UINT id;
    char16_t first, last; // a Unicode block of the script
    const char16_t *sample;
};

const script_case script_cases[] = {
    {0x0001, 104, 0x0600, 0x06FF, u"يونكس"},    {0x0011, 101, 0x30A0, 0x30FF, u"プログラム"},
    {0x0012, 101, 0xAC00, 0xD7A3, u"프로그램"}, {0x0019, 103, 0x0400, 0x04FF, u"приложение"},
    {0x0022, 104, 0x0400, 0x04FF, u"ім’я"},     {0x0037, 104, 0x10A0, 0x10FF, u"ფაილის"},
    {0x0404, 104, 0x4E00, 0x9FFF, u"檔案"},     {0x0804, 101, 0x4E00, 0x9FFF, u"程序"},
    {0x0015, 101, 0x0100, 0x017F, u"świeżymi"}, {0x0027, 101, 0x0100, 0x017F, u"Paleidžia"},
    {0x0007, 101, 0x00C0, 0x00FF, u"öffnet"},
};

TEST(string_table, scripts_decoded) {
    auto all = versions();
    for (const script_case &c : script_cases) {
        SCOPED_TRACE(vopa::unix_from_utf16(c.sample));
        const std::u16string &text = all[c.language][c.id];
        EXPECT_NE(text.find(c.sample), text.npos);
        EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                                [&](char16_t ch) { return ch >= c.first && ch <= c.last; }));
    }
}

} // namespace
