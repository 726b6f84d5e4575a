// Critical sections: one thread at a time inside, and the thread inside may
// enter again as often as it leaves.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(EnterCriticalSection, KeepsOtherThreadsOut) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                EnterCriticalSection(&section);
                long seen = counter;
                counter = seen + 1; // lost without the section
                LeaveCriticalSection(&section);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&section);
}

TEST(EnterCriticalSection, TheOwnerEntersAgain) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_EQ(section.RecursionCount, 2);
    EXPECT_EQ(section.OwningThread, (HANDLE)(ULONG_PTR)GetCurrentThreadId());
    LeaveCriticalSection(&section);
    bool entered = false;
    std::thread other([&] {
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    // Still held once: the other thread waits until the last leave.
    EXPECT_EQ(section.RecursionCount, 1);
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(section.OwningThread, nullptr);
    DeleteCriticalSection(&section);
}

} // namespace
