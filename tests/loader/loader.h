// The test loader: runs a PE32+ x86-64 console image, the Windows build of
// dorix, over the platform layer. What its parts share.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "crt/format.h"

// The image calls with the Windows x64 convention: arguments in rcx, rdx,
// r8, r9 and the stack, rsi, rdi and xmm6-xmm15 kept by the callee. Every
// function it is given is entered with it.
#define WINDOWS_CALL __attribute__((ms_abi))

namespace loader {

// The platform function `function`, entered with the Windows convention:
// enter() takes the image's call and makes the same call in the platform's
// own convention. Its type comes from the platform's declaration, so that
// a signature cannot be copied wrong.
template <auto function> struct windows_entry;

// (The C library declares its functions noexcept, the platform not.)
template <typename R, typename... A, bool no_throw, R (*function)(A...) noexcept(no_throw)>
struct windows_entry<function> {
    static R WINDOWS_CALL enter(A... args) { return function(args...); }
};

// The arguments behind a Windows va_list: the caller's 8-byte slots in
// order, an int or a long (32 bits on Windows) in the low half of its slot.
struct windows_arguments {
    const unsigned char *slot;

    explicit windows_arguments(__builtin_ms_va_list args)
        : slot(reinterpret_cast<const unsigned char *>(args)) {}
    uint64_t next() {
        uint64_t v;
        memcpy(&v, slot, sizeof v);
        slot += sizeof v;
        return v;
    }
    unsigned long long integer(vopa::integer_size size, bool is_signed) {
        using vopa::integer_size;
        uint64_t v = next();
        switch (size) {
        case integer_size::ll:
        case integer_size::i64:
        case integer_size::intmax:
        case integer_size::size:
        case integer_size::ptrdiff:
            return v;
        default:
            return vopa::va_list_arguments::narrow_int(uint32_t(v), size, is_signed);
        }
    }
    const void *pointer() { return reinterpret_cast<const void *>(next()); }
    double floating() {
        uint64_t bits = next();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
};

struct export_entry {
    const char *name;
    void *address;
};

// What the image may import from one DLL.
struct dll_exports {
    const char *name; // as the image names it, compared without regard to case
    const export_entry *begin, *end;
};

// Every DLL the loader provides: KERNEL32, SHELL32, USER32 and ntdll over
// the platform, ucrtbase over the runtime (ucrtbase.cpp).
const std::vector<dll_exports> &all_exports();
dll_exports ucrtbase_exports();
// The address of DLL!function, or null.
void *find_export(std::string_view dll, std::string_view function);

// The runtime's start-up state, given before the image's entry point runs:
// the command line it splits into argv, and the image's base.
void set_command_line(std::u16string line);
const std::u16string &command_line();

// ---------------------------------------------------------------- the image's threads

typedef void(WINDOWS_CALL *tls_callback)(void *module, uint32_t reason, void *reserved);

// What each thread that runs the image's code is given: the image's base,
// the template of its thread-local data (TLS slot 0) and its TLS callbacks.
struct image_threads {
    void *base = nullptr;
    bool has_tls = false;
    const void *tls_data = nullptr;
    size_t tls_size = 0, tls_zero_fill = 0;
    std::vector<tls_callback> callbacks;
};
void set_image_threads(image_threads threads);

// Gives the calling thread a Windows thread environment block, reached
// through GS as the image reads it (NtCurrentTeb), with its own copy of the
// image's thread-local data; then the TLS callbacks hear of it, the first
// thread as the process's attach, any other as a thread's, as Windows
// tells them. Once per thread: a second call does nothing.
void enter_thread_environment();

} // namespace loader
