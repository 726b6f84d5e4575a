// The handle table and CloseHandle: small multiples of four, each closed
// once, slots used again.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

namespace {

// An object that says when it goes.
struct test_object : vopa::kernel_object {
    bool *gone;
    explicit test_object(bool *g) : gone(g) {}
    ~test_object() override {
        if (gone)
            *gone = true;
    }
};

HANDLE new_test_handle(bool *gone) {
    return vopa::new_handle(std::make_unique<test_object>(gone));
}

TEST(CloseHandle, HandleValues) {
    bool gone[64] = {};
    std::set<HANDLE> handles;
    for (bool &g : gone) {
        HANDLE h = new_test_handle(&g);
        EXPECT_NE(h, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ((uintptr_t)h % 4, 0u);
        // Small values, as Windows gives: far below the pseudo handles near -1.
        EXPECT_LT((uintptr_t)h, (uintptr_t)1 << 24);
        EXPECT_TRUE(handles.insert(h).second) << h;
    }
    for (HANDLE h : handles)
        EXPECT_TRUE(CloseHandle(h));
    for (bool g : gone)
        EXPECT_TRUE(g);
}

TEST(CloseHandle, ClosesOnce) {
    bool gone = false;
    HANDLE h = new_test_handle(&gone);
    EXPECT_NE(vopa::handle_object(h), nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(gone);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(vopa::handle_object(h), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(CloseHandle, HandlesThatAreNone) {
    bool gone = false;
    HANDLE live = new_test_handle(&gone);
    const HANDLE cases[] = {
        nullptr,
        (HANDLE)1,
        (HANDLE)2,
        (HANDLE)3,
        (HANDLE)((uintptr_t)live + 1),
        (HANDLE)((uintptr_t)live + 2),
        (HANDLE)((uintptr_t)live + 4 * 4096), // beyond the table
        (HANDLE)(uintptr_t)0x7ffffffc,
        (HANDLE)(~(uintptr_t)0 & ~(uintptr_t)3),
    };
    for (HANDLE h : cases) {
        SCOPED_TRACE(h);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(vopa::handle_object(h), nullptr);
    }
    // None of them touched the live one.
    EXPECT_FALSE(gone);
    EXPECT_TRUE(CloseHandle(live));
}

// A new handle takes the lowest free slot.
TEST(CloseHandle, SlotsAreUsedAgain) {
    bool gone[5] = {};
    HANDLE h1 = new_test_handle(&gone[0]);
    HANDLE h2 = new_test_handle(&gone[1]);
    HANDLE h3 = new_test_handle(&gone[2]);
    EXPECT_TRUE(CloseHandle(h2));
    EXPECT_TRUE(gone[1]);
    EXPECT_FALSE(gone[0] || gone[2]);
    HANDLE again = new_test_handle(&gone[3]);
    EXPECT_EQ(again, h2);
    EXPECT_TRUE(CloseHandle(h1));
    EXPECT_EQ(new_test_handle(&gone[4]), h1);
    for (HANDLE h : {h1, again, h3})
        EXPECT_TRUE(CloseHandle(h));
    for (bool g : gone)
        EXPECT_TRUE(g);
}

// A file's handle owns its descriptor: closing the handle closes it. Asked
// for as another kind of object, the handle is refused.
TEST(CloseHandle, AFileHandle) {
    char path[] = "/tmp/CloseHandle_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::u16string name = u"\\\\?\\unix" + vopa::utf16_from_unix(path);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    auto *file = vopa::handle_object_as<vopa::file_object>(h);
    ASSERT_NE(file, nullptr);
    int file_fd = file->fd;
    EXPECT_EQ(fcntl(file_fd, F_GETFD), FD_CLOEXEC);
    SetLastError(0);
    EXPECT_EQ(vopa::handle_object_as<vopa::process_object>(h), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    errno = 0;
    EXPECT_EQ(fcntl(file_fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    unlink(path);
}

// Threads that open and close handles at once each find their own objects
// behind their handles, and no handle is handed out twice.
TEST(CloseHandle, ManyThreads) {
    constexpr int threads = 8, rounds = 2000, live = 16;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads);
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&failures, t] {
            std::vector<std::pair<HANDLE, vopa::kernel_object *>> held;
            for (int i = 0; i < rounds; i++) {
                auto object = std::make_unique<test_object>(nullptr);
                vopa::kernel_object *p = object.get();
                HANDLE h = vopa::new_handle(std::move(object));
                held.push_back({h, p});
                if (held.size() > live) {
                    auto [old, old_object] = held.front();
                    held.erase(held.begin());
                    if (vopa::handle_object(old) != old_object || !CloseHandle(old))
                        failures[t]++;
                }
            }
            for (auto [h, p] : held)
                if (vopa::handle_object(h) != p || !CloseHandle(h))
                    failures[t]++;
        });
    }
    for (std::thread &w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], 0) << t;
}

} // namespace
