// FormatMessageW: the system texts, message strings with inserts and
// escapes, the line width, buffers, and the documented errors.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Checks FormatMessageW by comparing whole output strings, returned lengths and last errors. Most
// of the behaviour is held in a table of rows, which one loop feeds through the call with a
// library-allocated buffer. Separate tests cover what the table cannot express: arguments from a
// real va_list, a buffer owned by the caller, and a sweep over the error codes found by reading
// the platform headers as text. Wherever the call allocates, the test owns the block and releases
// it with LocalFree.
constexpr DWORD system_flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD string_flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING;
// Makes the call read its arguments as a plain DWORD_PTR array instead of a va_list. A table row
// that supplies inserts needs this flag, because the loop passes the vector's storage cast to
// va_list *.
constexpr DWORD array_flag = FORMAT_MESSAGE_ARGUMENT_ARRAY;
// A formatter that read one insert too many would take this value for a string pointer or print
// it. The row for code 317 depends on this: its text names %2, only %1 is supplied, and "%2" must
// come out literally.
constexpr DWORD_PTR sentinel = 0xDEADBEEF; // placed behind each argument array

template <class... T> std::vector<DWORD_PTR> inserts(T... values) {
    // The C-style cast lets pointers and integers share one slot type. Only addresses are stored,
    // so the strings must outlive the table, as literals do. inserts(0) is one null slot, while
    // inserts() is an empty vector and leads to a null argument pointer.
    return {(DWORD_PTR)values...};
}

struct format_case {
    const char *name;
    // The low byte carries the line width, so string_flags | 10 asks for lines of at most 10
    // characters, and the full mask asks for no wrapping at all.
    DWORD flags;
    const char16_t *source;
    DWORD id;
    DWORD language;
    std::vector<DWORD_PTR> args; // null when empty
    const char16_t *expected;    // null: the call fails
    // Compared only when expected is null; in the other rows the 0 is a filler. A failing row with
    // 0 states that the call leaves the last error untouched.
    DWORD error;
};

// Rows are independent, so order does not matter. For the width row with 10: "The quick" has 9
// characters and another word would pass 10, so the line breaks there, while "jumps over" has
// exactly 10 and stays on one line. In the 32-bit row, (1 << 32) | 7 prints as 7 because a plain
// !u! drops the upper half of the slot.
const format_case cases[] = {
    // System texts, as dorix's fatal_error asks for them.
    {"file not found", system_flags | array_flag, nullptr, 2, 0, inserts(u"x.exe"),
     u"The system cannot find the file specified.\n", 0},
    {"out of memory", system_flags | array_flag, nullptr, 14, 0, inserts(u"x.exe"),
     u"Not enough memory resources are available to complete this operation.\n", 0},
    {"bad exe format, insert filled", system_flags | array_flag, nullptr, 193, 0,
     inserts(u"Z:\\tmp\\prog.exe"), u"Z:\\tmp\\prog.exe is not a valid Win32 application.\n", 0},
    {"machine mismatch, insert filled", system_flags | array_flag, nullptr, 216, 0,
     inserts(u"arm.exe"),
     u"This version of arm.exe is not compatible with the version of Windows you're running. "
     u"Check your computer's system information and then contact the software publisher.\n",
     0},
    {"no association", system_flags | array_flag, nullptr, 1155, 0, inserts(u"a.xyz"),
     u"No application is associated with the specified file for this operation.\n", 0},
    {"DDE failure", system_flags | array_flag, nullptr, 1156, 0, inserts(u"a.xyz"),
     u"An error occurred in sending the command to the application.\n", 0},
    {"library not found", system_flags | array_flag, nullptr, 1157, 0, inserts(u"a.xyz"),
     u"One of the library files needed to run this application cannot be found.\n", 0},
    {"shell's SE_ERR_NOASSOC shares 31", system_flags | array_flag, nullptr, SE_ERR_NOASSOC, 0,
     inserts(u"a"), u"A device attached to the system is not functioning.\n", 0},
    {"success", system_flags, nullptr, 0, 0, inserts(), u"The operation completed successfully.\n",
     0},
    {"inserts ignored", system_flags | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 193, 0, inserts(),
     u"%1 is not a valid Win32 application.\n", 0},
    {"only %1 of a system text is read", system_flags | array_flag, nullptr, 317, 0, inserts(u"7B"),
     u"The system cannot find message text for message number 0x7B in the message file for "
     u"%2.\n",
     0},
    {"english us", system_flags, nullptr, 5, 0x0409, inserts(), u"Access is denied.\n", 0},
    {"english uk", system_flags, nullptr, 5, 0x0809, inserts(), u"Access is denied.\n", 0},
    {"user default language", system_flags, nullptr, 5, 0x0400, inserts(), u"Access is denied.\n",
     0},
    {"also from the module: none there", system_flags | FORMAT_MESSAGE_FROM_HMODULE, nullptr, 5, 0,
     inserts(), u"Access is denied.\n", 0},
    {"unknown code", system_flags | array_flag, nullptr, 12345, 0, inserts(u"a"), nullptr,
     ERROR_MR_MID_NOT_FOUND},
    {"german", system_flags, nullptr, 5, 0x0407, inserts(), nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
    {"module alone has no message table",
     FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, nullptr, 5, 0, inserts(),
     nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    // Width: with the mask, line breaks of the text become blanks.
    {"no line breaks", system_flags | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 2, 0, inserts(),
     u"The system cannot find the file specified. ", 0},
    {"line length", string_flags | 10, u"The quick brown fox jumps over the lazy dog", 0, 0,
     inserts(), u"The quick\nbrown fox\njumps over\nthe lazy\ndog", 0},
    {"a long word stays whole", string_flags | 4, u"ab abcdefgh c", 0, 0, inserts(),
     u"ab\nabcdefgh\nc", 0},
    {"hard breaks stay", string_flags | FORMAT_MESSAGE_MAX_WIDTH_MASK, u"one\ntwo%nthree\r\nfour",
     0, 0, inserts(), u"one two\nthree four", 0},
    {"text breaks kept without a width", string_flags, u"one\ntwo\r\nthree", 0, 0, inserts(),
     u"one\ntwo\r\nthree", 0},
    // Escapes.
    {"escapes", string_flags, u"100%% %.%!%t|% |%r|%n", 0, 0, inserts(), u"100% .!\t| |\r|\n", 0},
    {"%0 ends the message", string_flags, u"prompt: %0ignored", 0, 0, inserts(), u"prompt: ", 0},
    {"lone percent at the end", string_flags, u"50%", 0, 0, inserts(), u"50%", 0},
    // Inserts from an array.
    {"inserts in any order", string_flags | array_flag, u"%2-%1-%2", 0, 0, inserts(u"a", u"b"),
     u"b-a-b", 0},
    {"two-digit insert", string_flags | array_flag, u"%10|%1", 0, 0,
     inserts(u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"), u"ten|1", 0},
    {"printf formats", string_flags | array_flag, u"%1!d! %2!u! %3!x! %4!08X! %5!I64u! %6!ld!", 0,
     0,
     inserts((DWORD_PTR)(DWORD)-5, 0xFFFFFFFF, 255, 0xBEEF, (DWORD_PTR)1 << 40,
             (DWORD_PTR)(DWORD)-1),
     u"-5 4294967295 ff 0000BEEF 1099511627776 -1", 0},
    {"integers are 32-bit unless sized", string_flags | array_flag, u"%1!u!", 0, 0,
     inserts(((DWORD_PTR)1 << 32) | 7), u"7", 0},
    {"strings", string_flags | array_flag, u"[%1!ls!][%2!S!][%3!hs!][%4!s!]", 0, 0,
     inserts(u"wide", "narrow", "h", u"ß"), u"[wide][narrow][h][ß]", 0},
    {"string width and precision", string_flags | array_flag, u"[%1!-5s!][%2!5.2s!]", 0, 0,
     inserts(u"ab", u"xyz"), u"[ab   ][   xy]", 0},
    {"characters", string_flags | array_flag, u"%1!c!%2!C!", 0, 0, inserts(u'Ж', 'z'), u"Жz", 0},
    {"null string", string_flags | array_flag, u"%1", 0, 0, inserts(0), u"(null)", 0},
    {"insert followed by bang", string_flags | array_flag, u"%1%!", 0, 0, inserts(u"hi"), u"hi!",
     0},
    {"inserts ignored in a string", string_flags | FORMAT_MESSAGE_IGNORE_INSERTS,
     u"%1!d! and %2 %%", 0, 0, inserts(), u"%1!d! and %2 %", 0},
    // Buffers and errors.
    {"empty message", string_flags, u"%0", 0, 0, inserts(), nullptr, 0},
    {"unknown printf conversion", string_flags | array_flag, u"%1!q!", 0, 0, inserts(1), nullptr,
     ERROR_INVALID_PARAMETER},
    {"floating point is not offered", string_flags | array_flag, u"%1!f!", 0, 0, inserts(1),
     nullptr, ERROR_INVALID_PARAMETER},
    {"unterminated format", string_flags | array_flag, u"%1!s", 0, 0, inserts(u"a"), nullptr,
     ERROR_INVALID_PARAMETER},
    {"insert without arguments", string_flags, u"%1", 0, 0, inserts(), nullptr,
     ERROR_INVALID_PARAMETER},
    {"string and system together", string_flags | FORMAT_MESSAGE_FROM_SYSTEM, u"x", 2, 0, inserts(),
     nullptr, ERROR_INVALID_PARAMETER},
    {"no source", FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2, 0, inserts(), nullptr,
     ERROR_INVALID_PARAMETER},
    {"string source missing", string_flags, nullptr, 0, 0, inserts(), nullptr,
     ERROR_INVALID_PARAMETER},
};

TEST(FormatMessageW, Cases) {
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the row is const and the sentinel has to follow its last insert.
        std::vector<DWORD_PTR> args = c.args;
        args.push_back(sentinel);
        // Starting from a non-null value lets the failure branch prove that the call itself nulled
        // the pointer.
        LPWSTR text = (LPWSTR)&sentinel; // must be replaced or nulled
        SetLastError(0);
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter really is the address of a
        // pointer, hence the cast. Emptiness is asked of c.args, because args holds at least the
        // sentinel by now.
        DWORD n = FormatMessageW(c.flags, c.source, c.id, c.language, (LPWSTR)&text, 0,
                                 c.args.empty() ? nullptr : (va_list *)args.data());
        if (!c.expected) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            // The pointer is expected to be null here, so there is nothing to free.
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), std::u16string(c.expected));
        // The result counts UTF-16 units without the terminator: 5 for "b-a-b".
        EXPECT_EQ(n, std::u16string(c.expected).size());
        LocalFree(text);
    }
}

// The va_list form: arguments are read in order, as far as the highest
// insert, each in one slot.
DWORD format_with_va_list(DWORD flags, LPCWSTR message, LPWSTR *text, ...) {
    va_list args;
    va_start(args, text);
    // Without the array flag the last parameter is a pointer to a va_list, so the address of args
    // is passed.
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING,
                             message, 0, 0, (LPWSTR)text, 0, &args);
    va_end(args);
    return n;
}

TEST(FormatMessageW, ArgumentsFromAVaList) {
    LPWSTR text = nullptr;
    // Numbers in the message refer to argument positions: %1 is "one", %2 is -7, %3 is 0xabc. %2
    // comes first and is used twice, though a va_list is walked only forwards, so values must be
    // kept once read. The result "-7 one abc -7" has 13 characters.
    DWORD n = format_with_va_list(0, u"%2!d! %1 %3!x! %2!d!", &text, u"one", -7, 0xabcu);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"-7 one abc -7");
    EXPECT_EQ(n, 13u);
    LocalFree(text);
}

TEST(FormatMessageW, CallersBuffer) {
    WCHAR buffer[64];
    // The size counts characters, not bytes. The text has 18 including its line feed, so 19 is the
    // smallest size that works.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, 64, nullptr);
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(std::u16string(buffer), u"Access is denied.\n");
    // Room for the text but not for its NUL.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, 18, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, 19, nullptr), 18u);
    // An allocated buffer holds at least nSize characters.
    LPWSTR text = nullptr;
    // Here 500 is a minimum for the allocation; the returned length is still that of the text.
    EXPECT_EQ(FormatMessageW(system_flags, nullptr, 5, 0, (LPWSTR)&text, 500, nullptr), 18u);
    ASSERT_NE(text, nullptr);
    text[499] = u'x'; // within the block (AddressSanitizer checks)
    LocalFree(text);
}

// Every error code that the layer declares, and every result code of the
// shell, has its system text; each ends with "\n" and names no insert but
// %1 for the caller to fill.
TEST(FormatMessageW, EveryDeclaredCodeHasItsText) {
    std::vector<DWORD> codes;
    for (const char *header : {"/platform/include/windows.h", "/platform/include/shellapi.h"}) {
        std::ifstream in(std::string(DORIX_SOURCE_DIR) + header);
        ASSERT_TRUE(in) << header;
        // The whole line must match: a decimal value, an optional L, then only blanks. A define
        // with a trailing comment, a hexadecimal value or parentheses is passed over. Group 2 is
        // the number, so "5L" yields 5.
        std::regex define(R"(^#define\s+(ERROR_|SE_ERR_|NO_ERROR)\w*\s+(\d+)L?\s*$)");
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_match(line, m, define))
                codes.push_back(DWORD(std::stoul(m[2])));
    }
    // Keeps the test from passing on an almost empty list if the headers' layout stops matching
    // the pattern.
    ASSERT_GT(codes.size(), 50u);
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        LPWSTR text = nullptr;
        DWORD_PTR args[] = {(DWORD_PTR)u"NAME", sentinel};
        DWORD n = FormatMessageW(system_flags | array_flag, nullptr, code, 0, (LPWSTR)&text, 0,
                                 (va_list *)args);
        // Demands at least one character besides the line feed, and stops before a string is built
        // from a null pointer.
        ASSERT_GT(n, 1u);
        std::u16string s(text);
        EXPECT_EQ(s.back(), u'\n');
        EXPECT_EQ(s.find(u'\r'), s.npos);
        // A remaining "%1" would mean that NAME was not filled in.
        EXPECT_EQ(s.find(u"%1"), s.npos);
        LocalFree(text);
    }
}

} // namespace
