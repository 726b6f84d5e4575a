// The Windows thread environment block (TEB) and process environment block
// (PEB), as far as an image reads them: the runtime's start-up reaches them
// through GS (NtCurrentTeb() is gs:0x30), which the C library on x86-64
// Linux leaves alone, since its own thread pointer is FS. The fields are
// those of the documented NT_TIB, TEB and PEB layouts for x86-64; the rest
// of each block stays zero.
#include <asm/prctl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <windows.h>

#include "loader/loader.h"
#include "ntdll/ntdll.h"

namespace loader {

namespace {

// Offsets in the TEB (its NT_TIB first) and in the PEB.
constexpr size_t teb_size = 0x1838;
constexpr size_t teb_stack_base = 0x08;
constexpr size_t teb_stack_limit = 0x10;
constexpr size_t teb_self = 0x30;
constexpr size_t teb_client_process = 0x40;
constexpr size_t teb_client_thread = 0x48;
constexpr size_t teb_tls_pointer = 0x58;
constexpr size_t teb_peb = 0x60;
constexpr size_t peb_size = 0x380;
constexpr size_t peb_image_base = 0x10;
constexpr size_t peb_process_parameters = 0x20;
constexpr size_t peb_process_heap = 0x30;
// RTL_USER_PROCESS_PARAMETERS: ImagePathName and CommandLine, each a
// UNICODE_STRING (lengths in bytes, then the buffer at 8).
constexpr size_t parameters_size = 0x400;
constexpr size_t parameters_image_path = 0x60;
constexpr size_t parameters_command_line = 0x70;

void put(unsigned char *block, size_t offset, const void *value) {
    memcpy(block + offset, &value, sizeof value);
}

void put_unicode_string(unsigned char *block, size_t offset, const std::u16string &text) {
    uint16_t bytes = uint16_t(text.size() * 2);
    uint16_t maximum = uint16_t(bytes + 2);
    memcpy(block + offset, &bytes, 2);
    memcpy(block + offset + 2, &maximum, 2);
    put(block, offset + 8, text.c_str());
}

// One PEB for the process, made at the first thread's entry.
unsigned char *process_block(void *image_base) {
    static unsigned char *peb;
    if (peb)
        return peb;
    peb = static_cast<unsigned char *>(calloc(1, peb_size));
    unsigned char *parameters = static_cast<unsigned char *>(calloc(1, parameters_size));
    if (!peb || !parameters)
        abort();
    static const std::u16string line = command_line();
    std::vector<std::u16string> words = vopa::split_command_line(line, true);
    static const std::u16string image_path = words.empty() ? u"" : words[0];
    put_unicode_string(parameters, parameters_image_path, image_path);
    put_unicode_string(parameters, parameters_command_line, line);
    put(peb, peb_image_base, image_base);
    put(peb, peb_process_parameters, parameters);
    put(peb, peb_process_heap, GetProcessHeap());
    return peb;
}

image_threads threads;
thread_local bool entered;
bool first_entered;
constexpr uint32_t dll_process_attach = 1, dll_thread_attach = 2;

} // namespace

void set_image_threads(image_threads image) {
    threads = std::move(image);
}

void enter_thread_environment() {
    if (entered)
        return;
    entered = true;
    constexpr size_t teb_allocation = 8192; // teb_size, in whole pages
    static_assert(teb_size <= teb_allocation);
    unsigned char *teb = static_cast<unsigned char *>(aligned_alloc(4096, teb_allocation));
    void **tls_slots = static_cast<void **>(calloc(1, sizeof(void *)));
    if (!teb || !tls_slots)
        abort();
    memset(teb, 0, teb_allocation);
    // The stack this thread runs on, as its creator set it up.
    pthread_attr_t attributes;
    void *stack_low = nullptr;
    size_t stack_size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &stack_low, &stack_size);
        pthread_attr_destroy(&attributes);
    }
    put(teb, teb_stack_base, static_cast<char *>(stack_low) + stack_size);
    put(teb, teb_stack_limit, stack_low);
    put(teb, teb_self, teb);
    put(teb, teb_client_process, (void *)(uintptr_t)GetCurrentProcessId());
    put(teb, teb_client_thread, (void *)(uintptr_t)GetCurrentThreadId());
    // The image's TLS index is 0: its slot is the first of the array, this
    // thread's copy of the template and its zero fill.
    if (threads.has_tls) {
        void *block = calloc(1, threads.tls_size + threads.tls_zero_fill + 16);
        if (!block)
            abort();
        if (threads.tls_size)
            memcpy(block, threads.tls_data, threads.tls_size);
        tls_slots[0] = block;
    }
    put(teb, teb_tls_pointer, tls_slots);
    put(teb, teb_peb, process_block(threads.base));
    // The thread's last-error value is the platform's own (GetLastError);
    // the image reads it only through that call, so the field stays zero.
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, teb) != 0)
        abort();
    uint32_t reason = first_entered ? dll_thread_attach : dll_process_attach;
    first_entered = true;
    for (tls_callback callback : threads.callbacks)
        callback(threads.base, reason, nullptr);
}

} // namespace loader
