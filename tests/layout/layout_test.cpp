// The records, types and constants that cross the boundary between dorix
// and the Win32 API are the Windows ones: the table that the native
// compiler built over platform/include (linked in here) against the one the
// cross compiler built over mingw-w64's headers (WINDOWS_TABLE). And the
// list they come from covers everything platform/include declares.
#include "tests/layout/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// Defined in table.cpp and given C linkage on both sides, so that the two names agree. The array
// is declared without a bound, so sizeof cannot count it here and the number of entries comes in a
// variable of its own.
extern const layout_entry dorix_layout[];
extern const size_t dorix_layout_count;
}

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// emptiness themselves.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The length is bounded by the array, since a record read from the file need not hold a zero byte.
std::string entry_name(const layout_entry &e) {
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

// A kind is a letter (layout.h); other values are numbers.
std::string shown(const std::string &name, long long value) {
    // A name must be longer than the suffix to count as a kind, so "X kind" with value 115 is
    // shown as 's'.
    const std::string kind = " kind";
    if (name.size() > kind.size() &&
        name.compare(name.size() - kind.size(), kind.size(), kind) == 0)
        return std::string("'") + (char)value + "'";
    std::ostringstream out;
    out << value;
    // One-digit values read the same in both bases and get no hexadecimal. A negative one is shown
    // as its 64-bit pattern: -11 becomes "-11 (0xfffffffffffffff5)".
    if (value < 0 || value > 9)
        out << " (0x" << std::hex << (unsigned long long)value << ")";
    return out.str();
}

// The bytes are copied straight into records, which works because layout_entry is the same 128
// bytes in both builds.
std::vector<layout_entry> windows_table() {
    const std::string bytes = read_file(WINDOWS_TABLE);
    // The division drops an incomplete record at the end: 300 bytes make 2 entries, and the 44
    // left over fail the check below. A missing file makes an empty table and passes that check,
    // so the caller tests for it.
    std::vector<layout_entry> table(bytes.size() / sizeof(layout_entry));
    memcpy(table.data(), bytes.data(), table.size() * sizeof(layout_entry));
    EXPECT_EQ(bytes.size() % sizeof(layout_entry), 0u) << WINDOWS_TABLE << " is not a table";
    return table;
}

TEST(Layout, TheNativeTableIsWhole) {
    ASSERT_GT(dorix_layout_count, 1u);
    EXPECT_STREQ(dorix_layout[0].name, LAYOUT_MAGIC);
    EXPECT_EQ(dorix_layout[0].value, (long long)sizeof(layout_entry));
    std::set<std::string> names;
    // Entry 0 is the magic record, so the entries proper start at 1 here and in the tests below.
    for (size_t i = 1; i < dorix_layout_count; i++) {
        const std::string name = entry_name(dorix_layout[i]);
        EXPECT_FALSE(name.empty()) << "entry " << i;
        EXPECT_TRUE(names.insert(name).second) << "the list holds \"" << name << "\" twice";
    }
}

TEST(Layout, PlatformIncludeMatchesMingwHeaders) {
    const std::vector<layout_entry> windows = windows_table();
    ASSERT_FALSE(windows.empty()) << WINDOWS_TABLE << " is missing or empty";
    ASSERT_STREQ(windows[0].name, LAYOUT_MAGIC) << WINDOWS_TABLE << " is not a layout table";
    ASSERT_EQ(windows[0].value, (long long)sizeof(layout_entry));
    // Both come from one list: a difference in the names means a stale
    // table, not a difference of the headers.
    ASSERT_EQ(windows.size(), dorix_layout_count) << WINDOWS_TABLE << " is stale";
    int mismatches = 0;
    for (size_t i = 1; i < dorix_layout_count; i++) {
        const std::string name = entry_name(dorix_layout[i]);
        // A differing name ends the test, as the values after it would be compared with the wrong
        // entries. Differing values only add a failure, so one run reports them all.
        ASSERT_EQ(name, entry_name(windows[i])) << WINDOWS_TABLE << " is stale";
        if (dorix_layout[i].value != windows[i].value) {
            mismatches++;
            ADD_FAILURE() << name << ": platform/include has " << shown(name, dorix_layout[i].value)
                          << ", mingw-w64's headers have " << shown(name, windows[i].value);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// ---------------------------------------------------------------- coverage of platform/include

bool identifier_char(char c) {
    return isalnum((unsigned char)c) || c == '_';
}

// The header's text as C++ tokens: identifiers, numbers and single
// punctuation characters, without comments, string literals and
// preprocessor lines. The names of #define lines go to `macros`.
std::vector<std::string> tokens(const std::string &text, std::set<std::string> &macros) {
    std::vector<std::string> out;
    size_t i = 0;
    // Whether only blanks or comments have come since the last newline; a '#' starts a
    // preprocessor line only then.
    bool line_start = true;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            line_start = true;
            i++;
        } else if (isspace((unsigned char)c)) {
            i++;
        } else if (text.compare(i, 2, "//") == 0) {
            // Stops at the newline, not after it, so that the next round marks the start of a
            // line.
            i = text.find('\n', i);
            i = i == std::string::npos ? text.size() : i;
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            i = i == std::string::npos ? text.size() : i + 2;
        } else if (c == '#' && line_start) {
            // A newline right after a backslash continues the directive. The whole macro body is
            // skipped this way, and a word such as "typedef" in it never reaches the parser.
            size_t end = i;
            while (end < text.size() && (text[end] != '\n' || text[end - 1] == '\\'))
                end++;
            const std::string line = text.substr(i, end - i);
            size_t n = 1;
            while (n < line.size() && isblank((unsigned char)line[n]))
                n++;
            if (line.compare(n, 6, "define") == 0) {
                n += 6;
                while (n < line.size() && isblank((unsigned char)line[n]))
                    n++;
                // The name ends at the first character that cannot belong to it, so "TWO(x)" is
                // recorded as "TWO".
                size_t name_end = n;
                while (name_end < line.size() && identifier_char(line[name_end]))
                    name_end++;
                macros.insert(line.substr(n, name_end - n));
            }
            i = end;
        } else if (c == '"' || c == '\'') {
            size_t end = i + 1;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal. Without a closing quote the index passes the end of the text and the outer
            // loop stops.
            while (end < text.size() && text[end] != c)
                end += text[end] == '\\' ? 2 : 1;
            i = end + 1;
            line_start = false;
        } else if (identifier_char(c)) {
            // Digits count as identifier characters, so a number such as 0x10 comes out as one
            // token; is_identifier later rejects it by its first character.
            size_t end = i;
            while (end < text.size() && identifier_char(text[end]))
                end++;
            out.push_back(text.substr(i, end - i));
            i = end;
            line_start = false;
        } else {
            out.push_back(std::string(1, c));
            i++;
            line_start = false;
        }
    }
    return out;
}

bool is_identifier(const std::string &t) {
    return !t.empty() && (isalpha((unsigned char)t[0]) || t[0] == '_');
}

// The name a declarator declares: the one in "(WINAPI *NAME)" of a
// function pointer, else the last identifier ("*PSIZE_T", "STARTUPINFOW").
std::string declared_name(const std::vector<std::string> &declarator) {
    // This pattern has to be tried first: in "BOOL(WINAPI *PHANDLER)(DWORD CtrlType)" the last
    // identifier is the parameter CtrlType.
    for (size_t i = 0; i + 2 < declarator.size(); i++)
        if (declarator[i] == "*" && is_identifier(declarator[i + 1]) && declarator[i + 2] == ")")
            return declarator[i + 1];
    for (size_t i = declarator.size(); i-- > 0;)
        if (is_identifier(declarator[i]))
            return declarator[i];
    return "";
}

// Every name a header declares that a program can use: its macros, the
// names of its typedefs and the enumerators of its typedef'd enums.
// Functions are not values and are not listed.
std::set<std::string> declared_names(const std::string &text) {
    std::set<std::string> names;
    // The macros go straight into the result; only typedefs are left to find among the tokens.
    const std::vector<std::string> t = tokens(text, names);
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != "typedef")
            continue;
        // Finds the semicolon that ends the typedef. Those inside braces end members, not the
        // declaration, and are passed over.
        size_t end = i + 1;
        int braces = 0;
        while (end < t.size() && (braces > 0 || t[end] != ";")) {
            braces += t[end] == "{" ? 1 : t[end] == "}" ? -1 : 0;
            end++;
        }
        size_t declarators = i + 1;
        const auto open = std::find(t.begin() + i, t.begin() + end, "{");
        if (open != t.begin() + end) {
            // Only an "enum" before the first brace counts, so an enum nested in a struct does not
            // turn the struct's members into enumerators.
            const bool is_enum = std::find(t.begin() + i, open, "enum") != open;
            size_t j = open - t.begin();
            braces = 0;
            for (; j < end; j++) {
                if (t[j] == "{" || t[j] == "}")
                    braces += t[j] == "{" ? 1 : -1;
                else if (is_enum && braces == 1 && (t[j - 1] == "{" || t[j - 1] == ",") &&
                         is_identifier(t[j]))
                    names.insert(t[j]);
                if (braces == 0)
                    break;
            }
            // j stands on the matching closing brace, so the declarators start after it and
            // neither tag nor members are taken for names.
            declarators = j + 1;
        }
        std::vector<std::string> declarator;
        int parens = 0;
        // Runs up to and including end, to flush the last declarator without reading a token
        // there. With no braces the first piece still holds the base type: "WORD *LPWORD, *PWORD"
        // splits into "WORD * LPWORD" and "* PWORD".
        for (size_t j = declarators; j <= end; j++) {
            if (j == end || (parens == 0 && t[j] == ",")) {
                const std::string name = declared_name(declarator);
                if (!name.empty())
                    names.insert(name);
                declarator.clear();
                continue;
            }
            // Commas inside parentheses separate parameters, not declarators.
            parens += t[j] == "(" ? 1 : t[j] == ")" ? -1 : 0;
            declarator.push_back(t[j]);
        }
        i = end;
    }
    return names;
}

// The sets are compared whole, so a name too many fails as well as one too few.
struct declaration_case {
    const char *text;
    std::set<std::string> names;
};

TEST(Layout, DeclaredNamesOfAHeader) {
    const declaration_case cases[] = {
        {"#define ONE 1\n  #  define TWO(x) (x)\n#pragma once\n#include <x.h>\n", {"ONE", "TWO"}},
        {"#define LONG_ONE 1 + \\\n    typedef_looking_word\nint x;\n", {"LONG_ONE"}},
        {"typedef unsigned short WORD;\ntypedef WORD *LPWORD, *PWORD;\n",
         {"WORD", "LPWORD", "PWORD"}},
        {"typedef struct _R {\n    DWORD a; // typedef int NOT_A;\n    union { int b; int c; };\n} "
         "R, "
         "*PR;\n",
         {"R", "PR"}},
        {"typedef struct _O O, *LPO;\n", {"O", "LPO"}},
        {"typedef INT_PTR(WINAPI *FARPROC)();\ntypedef BOOL(WINAPI *PHANDLER)(DWORD CtrlType);\n",
         {"FARPROC", "PHANDLER"}},
        {"typedef enum _E {\n    A = 1,\n    B = (2 + 3),\n    C,\n} E;\n", {"A", "B", "C", "E"}},
        {"/* typedef int HIDDEN; */ static_assert(sizeof(int) == 4, \"typedef int NOPE;\");\n"
         "extern \"C\" { BOOL WINAPI F(HANDLE h); }\n",
         {}},
    };
    for (const declaration_case &c : cases)
        EXPECT_EQ(declared_names(c.text), c.names) << c.text;
}

TEST(Layout, TheListCoversPlatformInclude) {
    // Each identifier in an entry's name counts as covered: "STARTUPINFOW.cb offset" lists
    // STARTUPINFOW, cb and offset. An entry made by LAYOUT_UNCHECKED or LAYOUT_OPAQUE therefore
    // covers its name too, though its value is 0 on both sides.
    std::set<std::string> listed;
    for (size_t i = 1; i < dorix_layout_count; i++) {
        const std::string name = entry_name(dorix_layout[i]);
        std::set<std::string> unused;
        for (const std::string &t : tokens(name, unused))
            if (is_identifier(t))
                listed.insert(t);
    }
    const std::filesystem::path include =
        std::filesystem::path(DORIX_SOURCE_DIR) / "platform/include";
    std::vector<std::filesystem::path> headers;
    for (const auto &f : std::filesystem::directory_iterator(include))
        if (f.path().extension() == ".h")
            headers.push_back(f.path());
    // Directory order is unspecified; sorting keeps the order of the failures stable.
    std::sort(headers.begin(), headers.end());
    ASSERT_FALSE(headers.empty()) << include;
    std::set<std::string> all;
    for (const auto &header : headers) {
        const std::set<std::string> names = declared_names(read_file(header));
        all.insert(names.begin(), names.end());
        for (const std::string &name : names)
            EXPECT_TRUE(listed.count(name))
                << header.filename().string() << " declares " << name
                << ", which tests/layout/list.h does not check against mingw-w64's headers";
    }
    // A parser that lost its way would find nothing and pass: one name of
    // each kind must be there.
    for (const char *name : {"STARTUPINFOW", "LPSHELLEXECUTEINFOW", "FARPROC", "MAKELANGID",
                             "SEE_MASK_NOASYNC", "JobObjectExtendedLimitInformation"})
        EXPECT_TRUE(all.count(name)) << name;
}

} // namespace
