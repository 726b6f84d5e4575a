// SetLastError and GetLastError: one value per thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(GetLastError, KeepsWhatWasSet) {
    for (DWORD code :
         {(DWORD)ERROR_SUCCESS, (DWORD)ERROR_FILE_NOT_FOUND, (DWORD)ERROR_MOD_NOT_FOUND,
          (DWORD)0x7fffffff, (DWORD)0x80000000, (DWORD)0xffffffff}) {
        SetLastError(code);
        EXPECT_EQ(GetLastError(), code);
        // Reading it does not clear it.
        EXPECT_EQ(GetLastError(), code);
    }
}

// Each thread sets its own value while the others set theirs, waits until
// all have, and then finds its own: a new thread starts at 0, and no thread
// sees another's.
TEST(GetLastError, EachThreadHasItsOwn) {
    const DWORD codes[] = {0, 1, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, 0xdeadbeef, 0xffffffff};
    constexpr size_t n = sizeof codes / sizeof codes[0];
    SetLastError(0x1234);
    std::atomic<size_t> started{0}, set{0};
    DWORD initial[n], seen[n];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            initial[i] = GetLastError();
            started++;
            while (started < n) {
                std::this_thread::yield();
            }
            SetLastError(codes[i]);
            set++;
            while (set < n) {
                std::this_thread::yield();
            }
            seen[i] = GetLastError();
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(initial[i], 0u) << i;
        EXPECT_EQ(seen[i], codes[i]) << i;
    }
    EXPECT_EQ(GetLastError(), 0x1234u);
}

} // namespace
