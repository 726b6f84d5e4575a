// What the shell makes of a message that GIO's helper could not answer
// with: the cause the dynamic loader names when the helper's libraries or
// GIO's do not load, in the words of the C library or in its own.
#include <gtest/gtest.h>

#include <windows.h>

#include "shell32/gio_messages.h"

using vopa::gio_messages::cause_of_loader_failure;
using vopa::gio_messages::names_errno;

// Each row pairs a loader message with the Windows error expected for it. Running out of
// descriptors or memory and a failed read keep causes of their own, while a missing file, a wrong
// ELF class or an undefined symbol all come out as ERROR_DLL_NOT_FOUND. Error 24 (EMFILE) and
// Error 23 (ENFILE) share one cause, but Error 240 must not pass for 24 followed by a stray digit.
TEST(GioMessages, TheLoadersMessageNamesItsCause) {
    const struct {
        const char *text;
        DWORD cause;
    } cases[] = {
        {"libgio-2.0.so.0: cannot open shared object file: No such file or directory",
         ERROR_DLL_NOT_FOUND},
        {"libgio-2.0.so.0: cannot open shared object file: Too many open files",
         ERROR_TOO_MANY_OPEN_FILES},
        {"libmount.so.1: cannot open shared object file: Too many open files in system",
         ERROR_TOO_MANY_OPEN_FILES},
        // The loader at a program's start has no words for most errors.
        {"dorix-gio-helper: error while loading shared libraries: libc.so.6: cannot open shared "
         "object file: Error 24",
         ERROR_TOO_MANY_OPEN_FILES},
        {"dorix-gio-helper: error while loading shared libraries: libc.so.6: cannot open shared "
         "object file: Error 23",
         ERROR_TOO_MANY_OPEN_FILES},
        {"libc.so.6: cannot open shared object file: Error 240", ERROR_DLL_NOT_FOUND},
        {"libgobject-2.0.so.0: failed to map segment from shared object", ERROR_NOT_ENOUGH_MEMORY},
        {"libselinux.so.1: cannot map zero-fill pages", ERROR_NOT_ENOUGH_MEMORY},
        {"/lib/x86_64-linux-gnu/libffi.so.8: cannot apply additional memory protection after "
         "relocation: Cannot allocate memory",
         ERROR_NOT_ENOUGH_MEMORY},
        {"libz.so.1: cannot create shared object descriptor", ERROR_NOT_ENOUGH_MEMORY},
        {"libpcre2-8.so.0: cannot allocate dependency buffer", ERROR_NOT_ENOUGH_MEMORY},
        {"out of memory", ERROR_NOT_ENOUGH_MEMORY},
        {"/lib/x86_64-linux-gnu/libc.so.6: cannot read file data: Input/output error",
         ERROR_GEN_FAILURE},
        {"libgio-2.0.so.0: wrong ELF class: ELFCLASS32", ERROR_DLL_NOT_FOUND},
        {"/lib/x86_64-linux-gnu/libgio-2.0.so.0: undefined symbol: g_once_init_leave_pointer",
         ERROR_DLL_NOT_FOUND},
        {"", ERROR_DLL_NOT_FOUND},
    };
    for (const auto &c : cases) {
        // A failed comparison prints only two numbers, so the trace adds the message of the row
        // that failed; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cause_of_loader_failure(c.text), c.cause);
    }
}

// The number must match whole, wherever it stands in the message.
TEST(GioMessages, AnErrnoIsNamedByItsWordsOrItsNumber) {
    EXPECT_TRUE(names_errno("creating thread 'gmain': Resource temporarily unavailable", EAGAIN));
    EXPECT_TRUE(names_errno("cannot open shared object file: Error 24", EMFILE));
    // Text after the number does not hide it: the space ends 24.
    EXPECT_TRUE(names_errno("Error 24 while opening", EMFILE));
    // EMFILE is 24 on Linux, so 2 is only its first digit.
    EXPECT_FALSE(names_errno("cannot open shared object file: Error 2", EMFILE));
    // The reverse case: 245 begins with 24 but is another number.
    EXPECT_FALSE(names_errno("cannot open shared object file: Error 245", EMFILE));
    // Words that name one errno, here EMFILE, must not count for another.
    EXPECT_FALSE(names_errno("Creating pipes for GWakeup: Too many open files", ENOMEM));
}
