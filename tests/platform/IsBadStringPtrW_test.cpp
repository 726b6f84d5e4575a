// IsBadStringPtrW: a real readability probe. Strings are placed against a
// page that cannot be read; the probe must report, never fault.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr UINT_PTR no_limit = ~(UINT_PTR)0;

// Two readable pages and a guard page after them. Every byte is 0x41, so that
// any character read is nonzero unless a case writes its terminator.
class guarded_pages {
  public:
    guarded_pages() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        base_ = (char *)mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        reset();
    }
    ~guarded_pages() { munmap(base_, 3 * page_); }
    // Fills the readable pages again and makes the last one unreadable.
    void reset() {
        mprotect(base_, 3 * page_, PROT_READ | PROT_WRITE);
        memset(base_, 0x41, 3 * page_);
        mprotect(guard(), page_, PROT_NONE);
    }
    char *guard() const { return base_ + 2 * page_; }
    size_t page() const { return page_; }

  private:
    char *base_;
    size_t page_;
};

// A string that starts pages and bytes before the guard page (an odd count
// of bytes makes it misaligned), with its terminator after chars characters,
// or in the last whole character before the guard, or nowhere.
struct placed_case {
    const char *name;
    size_t pages;
    size_t bytes;
    long chars;
    UINT_PTR limit;
    BOOL bad;
};

constexpr long last_character = -2, unterminated = -1;
// A limit of exactly the characters that lie before the guard page.
constexpr UINT_PTR to_the_guard = no_limit - 1;

TEST(IsBadStringPtrW, StringsAgainstAnUnreadablePage) {
    const placed_case cases[] = {
        {"terminated at the guard", 0, 20, 9, no_limit, FALSE},
        {"runs into the guard", 0, 20, unterminated, no_limit, TRUE},
        {"limit ends at the guard", 0, 20, unterminated, to_the_guard, FALSE},
        {"limit one past the guard", 0, 20, unterminated, 11, TRUE},
        {"limit well before the guard", 0, 20, unterminated, 3, FALSE},
        {"limit longer than the string", 0, 20, 4, 1000, FALSE},
        {"empty string at the guard", 0, 2, 0, no_limit, FALSE},
        {"at the guard, nothing to read", 0, 0, unterminated, 0, FALSE},
        {"at the guard", 0, 0, unterminated, 1, TRUE},
        // Misaligned: the character at the last byte of the page lies half in
        // the guard page.
        {"odd, terminated before the boundary", 0, 21, 9, no_limit, FALSE},
        {"odd, terminator just before the straddling character", 0, 3, 0, no_limit, FALSE},
        {"odd, runs into the straddling character", 0, 21, unterminated, no_limit, TRUE},
        {"odd, limit stops before the straddling character", 0, 21, unterminated, to_the_guard,
         FALSE},
        {"odd, limit takes the straddling character", 0, 21, unterminated, 11, TRUE},
        {"odd, straddling character alone", 0, 1, unterminated, 1, TRUE},
        // Across the boundary of the two readable pages, and longer than a
        // page.
        {"across readable pages into the guard", 1, 10, unterminated, no_limit, TRUE},
        {"terminated past a readable boundary", 1, 10, 100, no_limit, FALSE},
        {"odd, terminated past a readable boundary", 1, 11, 100, no_limit, FALSE},
        {"odd, limit past a readable boundary", 1, 11, unterminated, 100, FALSE},
        {"two pages into the guard", 2, 0, unterminated, no_limit, TRUE},
        {"two pages, terminated at the guard", 2, 0, last_character, no_limit, FALSE},
        {"odd, a page, terminated before the straddling character", 1, 1, last_character, no_limit,
         FALSE},
        {"two pages, limit at the guard", 2, 0, unterminated, to_the_guard, FALSE},
    };
    guarded_pages pages;
    for (const placed_case &c : cases) {
        SCOPED_TRACE(c.name);
        pages.reset();
        size_t before = c.pages * pages.page() + c.bytes;
        char *start = pages.guard() - before;
        long chars = c.chars == last_character ? (long)(before / 2) - 1 : c.chars;
        if (chars >= 0)
            memset(start + 2 * chars, 0, 2);
        UINT_PTR limit = c.limit == to_the_guard ? before / 2 : c.limit;
        EXPECT_EQ(IsBadStringPtrW((LPCWSTR)start, limit), c.bad);
    }
}

// Pointers that lead nowhere readable at all.
TEST(IsBadStringPtrW, Pointers) {
    guarded_pages pages;
    char *unmapped =
        (char *)mmap(nullptr, pages.page(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    munmap(unmapped, pages.page());
    struct pointer_case {
        const char *name;
        LPCWSTR p;
        UINT_PTR limit;
        BOOL bad;
    } cases[] = {
        {"null", nullptr, no_limit, TRUE},
        {"null, one character", nullptr, 1, TRUE},
        {"null, nothing to read", nullptr, 0, FALSE},
        {"a literal", u"hello", no_limit, FALSE},
        {"a literal, limit inside", u"hello", 2, FALSE},
        {"a literal, misaligned", (LPCWSTR)((const char *)u"\x4100\x4100" + 1), no_limit, FALSE},
        {"the guard page", (LPCWSTR)pages.guard(), no_limit, TRUE},
        {"an unmapped page", (LPCWSTR)unmapped, no_limit, TRUE},
        {"the first page", (LPCWSTR)0x10, no_limit, TRUE},
        {"a kernel address", (LPCWSTR)0xffff800000000000, no_limit, TRUE},
        {"the top of the address space", (LPCWSTR)(UINT_PTR)-2, no_limit, TRUE},
    };
    for (const pointer_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsBadStringPtrW(c.p, c.limit), c.bad);
    }
}

} // namespace
