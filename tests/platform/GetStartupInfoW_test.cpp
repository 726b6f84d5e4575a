// What a process is told of its start: a record without STARTF_ flags, the
// standard handles its own; and the unhandled-exception filter, kept and
// handed back.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(GetStartupInfoW, DescribesAStartWithoutAWindow) {
    STARTUPINFOW info;
    memset(&info, 0xcc, sizeof info);
    GetStartupInfoW(&info);
    EXPECT_EQ(info.cb, sizeof info);
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(info.lpTitle, nullptr);
    EXPECT_EQ(info.lpDesktop, nullptr);
    EXPECT_EQ(info.cbReserved2, 0);
    EXPECT_EQ(info.hStdInput, GetStdHandle(STD_INPUT_HANDLE));
    EXPECT_EQ(info.hStdOutput, GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_EQ(info.hStdError, GetStdHandle(STD_ERROR_HANDLE));
}

LONG WINAPI first_filter(struct _EXCEPTION_POINTERS *) {
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI second_filter(struct _EXCEPTION_POINTERS *) {
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST(SetUnhandledExceptionFilter, ReturnsThePreviousFilter) {
    LPTOP_LEVEL_EXCEPTION_FILTER original = SetUnhandledExceptionFilter(first_filter);
    EXPECT_EQ(SetUnhandledExceptionFilter(second_filter), first_filter);
    EXPECT_EQ(SetUnhandledExceptionFilter(original), second_filter);
}

} // namespace
