// InitializeProcThreadAttributeList and UpdateProcThreadAttribute: the size
// query, the opaque block, and the one attribute that means something here,
// the machine type.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Tests the life of an attribute list held in a caller's block: ask for the size, initialise the
// block, then add attributes to it. The first test covers the sizes that initialisation accepts,
// the second runs a table of single updates, each on a fresh list, and the third covers duplicates
// and a list with no room. An update needs a list that was initialised before it, and the count
// given then limits how many attributes fit.
TEST(ProcThreadAttributeList, SizeQueryAndInitialisation) {
    SIZE_T size = 0;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 0u);
    // The launcher hands over 1024 bytes without asking first.
    EXPECT_LE(size, 1024u);

    // The size must grow with the number of attributes; a constant answer would pass the checks
    // above but fail here.
    SIZE_T two = 0;
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 2, 0, &two));
    EXPECT_GT(two, size);

    // Too small a block is refused with the size it needs.
    alignas(16) unsigned char block[1024];
    // One byte short is the nearest size that must fail. The variable is also an output: it goes
    // in as size - 1 and must come back as size.
    SIZE_T small = size - 1;
    SetLastError(0);
    EXPECT_FALSE(
        InitializeProcThreadAttributeList((LPPROC_THREAD_ATTRIBUTE_LIST)block, 1, 0, &small));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, size);

    // A copy, because the call takes a pointer to it and size should stay as the query gave it.
    // Both the exact size and a larger one must do.
    SIZE_T exact = size;
    EXPECT_TRUE(
        InitializeProcThreadAttributeList((LPPROC_THREAD_ATTRIBUTE_LIST)block, 1, 0, &exact));
    SIZE_T big = sizeof block;
    EXPECT_TRUE(InitializeProcThreadAttributeList((LPPROC_THREAD_ATTRIBUTE_LIST)block, 1, 0, &big));

    // The block is large enough here, so only the third argument, the flags, can be the reason for
    // the refusal.
    SetLastError(0);
    EXPECT_FALSE(
        InitializeProcThreadAttributeList((LPPROC_THREAD_ATTRIBUTE_LIST)block, 1, 1, &big));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// One update call and its outcome; what names the row in failure messages, and error counts only
// where ok is FALSE.
struct update_case {
    const char *what;
    DWORD flags;
    DWORD_PTR attribute;
    SIZE_T size;
    // Passes a pointer for the previous value, which is refused even when the rest of the call is
    // valid.
    bool with_previous;
    BOOL ok;
    DWORD error;
};

TEST(ProcThreadAttributeList, Update) {
    // The machine type must be exactly the 2 bytes of a WORD. A job list must be a whole, nonzero
    // number of handles: with 8-byte handles, 8 and 16 pass while 0 and 11 fail.
    const update_case cases[] = {
        {"machine", 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, 2, false, TRUE, 0},
        {"machine of 4 bytes", 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, 4, false, FALSE,
         ERROR_BAD_LENGTH},
        {"machine of 1 byte", 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, 1, false, FALSE,
         ERROR_BAD_LENGTH},
        {"parent process", 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, sizeof(HANDLE), false, FALSE,
         ERROR_NOT_SUPPORTED},
        {"handle list", 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, sizeof(HANDLE), false, FALSE,
         ERROR_NOT_SUPPORTED},
        {"unknown attribute", 0, 0x00020099, 2, false, FALSE, ERROR_NOT_SUPPORTED},
        // The job handles are checked when the process is created.
        {"job list of one", 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, sizeof(HANDLE), false, TRUE, 0},
        {"job list of two", 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, 2 * sizeof(HANDLE), false, TRUE, 0},
        {"job list of none", 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, 0, false, FALSE, ERROR_BAD_LENGTH},
        {"job list of part of a handle", 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, sizeof(HANDLE) + 3,
         false, FALSE, ERROR_BAD_LENGTH},
        {"flags", 1, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, 2, false, FALSE, ERROR_INVALID_PARAMETER},
        {"previous value", 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, 2, true, FALSE,
         ERROR_INVALID_PARAMETER},
    };
    for (const update_case &c : cases) {
        // A new list for each row, since it has room for one attribute and a row that succeeds
        // uses it up.
        alignas(16) unsigned char block[1024];
        // Filled with a nonzero pattern so that initialisation cannot rely on the block being
        // zeroed already.
        memset(block, 0xcc, sizeof block);
        auto list = (LPPROC_THREAD_ATTRIBUTE_LIST)block;
        SIZE_T size = sizeof block;
        ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
        // Room for the largest value of the table; the list only keeps its
        // address.
        alignas(8) WORD machine[8] = {IMAGE_FILE_MACHINE_ARM64};
        WORD previous = 0;
        SetLastError(0);
        // The same array serves as the value in every row, job lists included; its 16 bytes cover
        // two 8-byte handles.
        BOOL ok = UpdateProcThreadAttribute(list, c.flags, c.attribute, machine, c.size,
                                            c.with_previous ? &previous : nullptr, nullptr);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }
}

// The list has room for two, so the second update is refused as a duplicate and not for lack of
// space; the differing error codes tell the two refusals apart.
TEST(ProcThreadAttributeList, EachAttributeOnceAndOnlyAsManyAsMadeRoomFor) {
    alignas(16) unsigned char block[1024];
    auto list = (LPPROC_THREAD_ATTRIBUTE_LIST)block;
    SIZE_T size = sizeof block;
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 2, 0, &size));
    WORD machine = IMAGE_FILE_MACHINE_AMD64;
    EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2,
                                          nullptr, nullptr));
    SetLastError(0);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2,
                                           nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // Initialising the same block again starts an empty list. A count of 0 is accepted, but then
    // even the first update finds no room.
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 0, 0, &size));
    SetLastError(0);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2,
                                           nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
