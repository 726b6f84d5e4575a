// Thread-local slots: each thread sees its own value of a slot, NULL until
// it sets one; a freed slot is given out again; bad indexes fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Three tests follow a slot through its life: set and read from two threads, freed and handed out
// again once all are taken, and refused for bad indexes.
TEST(TlsAlloc, EachThreadHasItsOwnValue) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 1, theirs = 2;
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    // Each starts as the opposite of what is expected, so neither check passes unless the thread
    // really stored its reading.
    LPVOID seen_before = &mine, seen_after = nullptr;
    std::thread other([&] {
        seen_before = TlsGetValue(slot);
        TlsSetValue(slot, &theirs);
        seen_after = TlsGetValue(slot);
    });
    other.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &theirs);
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS) << "success clears the last error";
    EXPECT_TRUE(TlsFree(slot));
}

TEST(TlsAlloc, FreedSlotsAreGivenOutAgainAndAllRunOut) {
    std::vector<DWORD> slots;
    for (DWORD s; (s = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        slots.push_back(s);
    EXPECT_GE(slots.size(), 1000u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    int value;
    // Only the address matters here: a non-null value must be in the slot for the later NULL to
    // prove anything.
    TlsSetValue(slots[3], &value);
    ASSERT_TRUE(TlsFree(slots[3]));
    EXPECT_FALSE(TlsFree(slots[3])) << "a slot is freed once";
    // Every other slot is still taken, so this index is the only one left to give.
    EXPECT_EQ(TlsAlloc(), slots[3]);
    EXPECT_EQ(TlsGetValue(slots[3]), nullptr) << "a slot given out again starts empty";
    for (DWORD s : slots)
        TlsFree(s);
}

TEST(TlsAlloc, IndexesOutOfRangeFail) {
    EXPECT_EQ(TlsGetValue(100000), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(100000, nullptr));
    EXPECT_FALSE(TlsFree(TLS_OUT_OF_INDEXES));
}

} // namespace
