// ntdll's _vsnprintf: the C conversions under the Windows contract for the
// count.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <string>

namespace {

int format(char *buffer, size_t count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return r;
}

// Each case formats text through "%s" into a buffer of '#' bytes; written is
// what the first bytes must then be, and every byte after them stays '#'.
struct count_case {
    const char *name;
    const char *text;
    size_t count;
    int result;
    std::string written;
};

TEST(_vsnprintf, TheCount) {
    const count_case cases[] = {
        {"fits", "abc", 10, 3, std::string("abc\0", 4)},
        {"fits with its terminator", "abc", 4, 3, std::string("abc\0", 4)},
        // Exactly count characters: all of them, and no terminator.
        {"exactly count", "abc", 3, 3, "abc"},
        {"exactly one", "a", 1, 1, "a"},
        // Too long: -1 after exactly count characters.
        {"one too long", "abcd", 3, -1, "abc"},
        {"far too long", "abcdefghijklmnop", 5, -1, "abcde"},
        {"empty", "", 5, 0, std::string("\0", 1)},
        {"empty into one byte", "", 1, 0, std::string("\0", 1)},
        // Nothing may be written into no room.
        {"count 0", "abc", 0, -1, ""},
        {"count 0, empty", "", 0, 0, ""},
        // Windows callers say "no limit" with INT_MAX.
        {"no limit", "abc", 0x7fffffff, 3, std::string("abc\0", 4)},
        {"beyond INT_MAX", "abc", (size_t)-1, 3, std::string("abc\0", 4)},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(format(buffer, c.count, "%s", c.text), c.result);
        EXPECT_EQ(std::string(buffer, c.written.size()), c.written);
        EXPECT_EQ(std::string(buffer + c.written.size(), sizeof buffer - c.written.size()),
                  std::string(sizeof buffer - c.written.size(), '#'));
    }
}

// A null buffer with count 0 asks for the length of the text.
TEST(_vsnprintf, MeasuresIntoNoBuffer) {
    EXPECT_EQ(format(nullptr, 0, "%s-%d", "abc", 12345), 9);
    EXPECT_EQ(format(nullptr, 0, ""), 0);
}

// The conversions are the C library's, also where the count cuts them.
TEST(_vsnprintf, Conversions) {
    struct conversion_case {
        const char *name;
        size_t count;
        int result;
        const char *text; // the terminated text, or the bytes written when unterminated
    } cases[] = {
        {"integers", 64, 17, "42|-7|ff|0X1F|017"},
        {"cut between conversions", 5, -1, "42|-7"},
        {"cut inside a conversion", 7, -1, "42|-7|f"},
    };
    for (const conversion_case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(format(buffer, c.count, "%d|%d|%x|%#X|%03o", 42, -7, 255, 31, 15), c.result);
        size_t n = strlen(c.text);
        EXPECT_EQ(std::string(buffer, n), c.text);
        EXPECT_EQ(buffer[n], c.result < 0 ? '#' : '\0');
    }
    char buffer[64];
    EXPECT_EQ(format(buffer, sizeof buffer, "[%5s|%-5s|%.2s|%c|%%|%lld]", "ab", "cd", "efg", 'h',
                     -1234567890123LL),
              35);
    EXPECT_STREQ(buffer, "[   ab|cd   |ef|h|%|-1234567890123]");
}

} // namespace
