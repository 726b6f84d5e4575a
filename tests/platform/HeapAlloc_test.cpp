// The process heap: HeapAlloc, HeapReAlloc, HeapFree, and LocalFree for the
// blocks that the layer hands out.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// A request that cannot be met must come back as NULL, also under
// AddressSanitizer, whose default is to end the process instead.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

bool all_bytes(const void *p, size_t from, size_t to, unsigned char value) {
    for (size_t i = from; i < to; i++)
        if (((const unsigned char *)p)[i] != value)
            return false;
    return true;
}

// Leaves freed memory of about this size holding nonzero bytes, so that a
// block that is not cleared shows it.
void dirty_heap(size_t bytes) {
    std::vector<void *> blocks;
    for (int i = 0; i < 8; i++) {
        void *p = malloc(bytes ? bytes : 1);
        memset(p, 0xAA, bytes ? bytes : 1);
        blocks.push_back(p);
    }
    for (void *p : blocks)
        free(p);
}

struct alloc_case {
    const char *name;
    DWORD flags;
    SIZE_T bytes;
};

const alloc_case alloc_cases[] = {
    {"one byte", 0, 1},
    {"one byte zeroed", HEAP_ZERO_MEMORY, 1},
    {"small zeroed", HEAP_ZERO_MEMORY, 40},
    {"page zeroed", HEAP_ZERO_MEMORY, 4096},
    {"large zeroed", HEAP_ZERO_MEMORY, 1 << 20},
    {"large", 0, 1 << 20},
    {"serialization flag ignored", HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY, 64},
};

TEST(HeapAlloc, Cases) {
    for (const alloc_case &c : alloc_cases) {
        SCOPED_TRACE(c.name);
        dirty_heap(c.bytes);
        unsigned char *p = (unsigned char *)HeapAlloc(GetProcessHeap(), c.flags, c.bytes);
        ASSERT_NE(p, nullptr);
        if (c.flags & HEAP_ZERO_MEMORY) {
            EXPECT_TRUE(all_bytes(p, 0, c.bytes, 0));
        }
        memset(p, 0x5A, c.bytes); // the whole block is ours (AddressSanitizer checks)
        EXPECT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
    }
}

TEST(HeapAlloc, TheProcessHeapIsOneHandle) {
    HANDLE heap = GetProcessHeap();
    EXPECT_NE(heap, nullptr);
    EXPECT_EQ(heap, GetProcessHeap());
}

TEST(HeapAlloc, ZeroByteBlocksAreDistinct) {
    void *a = HeapAlloc(GetProcessHeap(), 0, 0);
    void *b = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, a));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, b));
}

TEST(HeapAlloc, ARequestTooLargeFails) {
    for (SIZE_T bytes : {(SIZE_T)-1, (SIZE_T)-16, (SIZE_T)1 << 62})
        EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, bytes), nullptr) << bytes;
}

// ---------------------------------------------------------------- HeapReAlloc

struct realloc_case {
    const char *name;
    DWORD flags;
    SIZE_T from, to;
};

// Sizes around the allocator's small-block steps, and blocks that it maps
// on their own.
const realloc_case realloc_cases[] = {
    {"grow a byte", 0, 1, 2},
    {"grow", 0, 10, 300},
    {"grow zeroed by a byte", HEAP_ZERO_MEMORY, 1, 2},
    {"grow zeroed within a small block", HEAP_ZERO_MEMORY, 10, 24},
    {"grow zeroed past a small block", HEAP_ZERO_MEMORY, 24, 1000},
    {"grow zeroed to a mapped block", HEAP_ZERO_MEMORY, 100, 300000},
    {"grow a mapped block zeroed", HEAP_ZERO_MEMORY, 300000, 700000},
    {"grow a zero-byte block zeroed", HEAP_ZERO_MEMORY, 0, 64},
    {"shrink", 0, 1000, 10},
    {"shrink zeroed", HEAP_ZERO_MEMORY, 1000, 10},
    {"to zero bytes", 0, 100, 0},
    {"same size", HEAP_ZERO_MEMORY, 77, 77},
};

TEST(HeapReAlloc, Cases) {
    for (const realloc_case &c : realloc_cases) {
        SCOPED_TRACE(c.name);
        dirty_heap(c.to);
        dirty_heap(c.from);
        unsigned char *p = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, c.from);
        ASSERT_NE(p, nullptr);
        memset(p, 0x5A, c.from);
        unsigned char *q = (unsigned char *)HeapReAlloc(GetProcessHeap(), c.flags, p, c.to);
        ASSERT_NE(q, nullptr);
        size_t kept = c.from < c.to ? c.from : c.to;
        EXPECT_TRUE(all_bytes(q, 0, kept, 0x5A));
        if (c.flags & HEAP_ZERO_MEMORY) {
            EXPECT_TRUE(all_bytes(q, kept, c.to, 0));
        }
        memset(q, 0x3C, c.to);
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, q));
    }
}

// What was given up by shrinking is new again when the block grows back.
TEST(HeapReAlloc, ShrunkThenGrownBackIsZeroed) {
    dirty_heap(200);
    unsigned char *p = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, 200);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 200);
    for (SIZE_T size : {1, 9, 17, 25, 100}) {
        p = (unsigned char *)HeapReAlloc(GetProcessHeap(), 0, p, size);
        ASSERT_NE(p, nullptr);
        p = (unsigned char *)HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, p, 200);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_bytes(p, 0, size, 0x5A)) << size;
        EXPECT_TRUE(all_bytes(p, size, 200, 0)) << size;
        memset(p, 0x5A, 200);
    }
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

TEST(HeapReAlloc, InPlaceOnlyNeverMoves) {
    HANDLE heap = GetProcessHeap();
    for (SIZE_T from : {1, 16, 100, 5000, 300000}) {
        for (SIZE_T to :
             {(SIZE_T)0, from / 2, from, from + 1, from + 8, from * 4, (SIZE_T)1 << 24}) {
            dirty_heap(from);
            unsigned char *p = (unsigned char *)HeapAlloc(heap, 0, from);
            ASSERT_NE(p, nullptr);
            memset(p, 0x5A, from);
            void *q = HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY | HEAP_ZERO_MEMORY, p, to);
            size_t size = from;
            if (q) {
                // Where it succeeds the block stays where it is.
                EXPECT_EQ(q, p) << from << " -> " << to;
                size = to;
            }
            // A shrink can always be done in place; 16 MiB more cannot.
            if (to <= from) {
                EXPECT_NE(q, nullptr) << from << " -> " << to;
            }
            if (to == (SIZE_T)1 << 24) {
                EXPECT_EQ(q, nullptr) << from << " -> " << to;
            }
            size_t kept = from < size ? from : size;
            EXPECT_TRUE(all_bytes(p, 0, kept, 0x5A)) << from << " -> " << to;
            EXPECT_TRUE(all_bytes(p, kept, size, 0)) << from << " -> " << to;
            memset(p, 0x3C, size);
            EXPECT_TRUE(HeapFree(heap, 0, p));
        }
    }
}

TEST(HeapReAlloc, AFailedGrowthLeavesTheBlock) {
    unsigned char *p = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, 32);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 32);
    for (SIZE_T bytes : {(SIZE_T)-1, (SIZE_T)-16, (SIZE_T)1 << 62})
        EXPECT_EQ(HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, p, bytes), nullptr) << bytes;
    EXPECT_TRUE(all_bytes(p, 0, 32, 0x5A));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

TEST(HeapReAlloc, ANullBlockFails) {
    EXPECT_EQ(HeapReAlloc(GetProcessHeap(), 0, nullptr, 16), nullptr);
}

// ---------------------------------------------------------------- HeapFree and wrong heaps

TEST(HeapFree, ANullBlockIsFreed) {
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
}

// A handle that is not the process heap is refused by each call, and the
// block stays allocated (AddressSanitizer would see it freed twice below).
TEST(HeapFree, AWrongHeapIsRefused) {
    int not_a_heap;
    const HANDLE wrong[] = {nullptr, INVALID_HANDLE_VALUE, (HANDLE)&not_a_heap};
    unsigned char *p = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, 16);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 16);
    for (HANDLE heap : wrong) {
        EXPECT_EQ(HeapAlloc(heap, 0, 16), nullptr);
        EXPECT_EQ(HeapReAlloc(heap, 0, p, 64), nullptr);
        SetLastError(0);
        EXPECT_FALSE(HeapFree(heap, 0, p));
        EXPECT_NE(GetLastError(), 0u);
    }
    EXPECT_TRUE(all_bytes(p, 0, 16, 0x5A));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

// ---------------------------------------------------------------- LocalFree

// FormatMessageW's allocated text is released by LocalFree, which answers
// NULL for success; AddressSanitizer checks that the two agree.
TEST(LocalFree, ReleasesWhatTheLayerAllocates) {
    for (DWORD code : {(DWORD)ERROR_FILE_NOT_FOUND, (DWORD)ERROR_ACCESS_DENIED}) {
        LPWSTR text = nullptr;
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, (LPWSTR)&text, 0, nullptr);
        ASSERT_GT(n, 0u) << code;
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

} // namespace
