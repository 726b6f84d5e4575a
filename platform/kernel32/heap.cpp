// The process heap over the C library's allocator.
#include <windows.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <malloc.h>

namespace {
// A distinct non-null value; the process has one heap.
int process_heap;

// Each block starts with the size it was asked for: the allocator knows only
// its own rounded size, and HEAP_ZERO_MEMORY must clear exactly the bytes
// that a growth adds. The header keeps the allocator's alignment.
struct alignas(max_align_t) block_header {
    SIZE_T size;
};

block_header *header_of(void *block) {
    return (block_header *)block - 1;
}

// The C allocator's request for a block of bytes, or 0 when it cannot be
// expressed.
size_t request_size(SIZE_T bytes) {
    return bytes > (SIZE_T)-1 - sizeof(block_header) ? 0 : sizeof(block_header) + bytes;
}
} // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) {
    return &process_heap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (hHeap != &process_heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    size_t request = request_size(dwBytes);
    // A zero-byte block is still a distinct block, as on Windows: the header
    // makes every request nonzero.
    block_header *h = nullptr;
    if (request)
        h = (block_header *)((dwFlags & HEAP_ZERO_MEMORY) ? calloc(1, request) : malloc(request));
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->size = dwBytes;
    return h + 1;
}

extern "C" LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (hHeap != &process_heap || !lpMem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    block_header *h = header_of(lpMem);
    SIZE_T old_size = h->size;
    size_t request = request_size(dwBytes);
    if (!request) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
        // The C allocator cannot promise to stay in place beyond the block's
        // usable size.
        if (request > malloc_usable_size(h)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    } else {
        h = (block_header *)realloc(h, request);
        if (!h) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    h->size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old_size)
        memset((char *)(h + 1) + old_size, 0, dwBytes - old_size);
    return h + 1;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &process_heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMem)
        free(header_of(lpMem));
    return TRUE;
}

// Blocks that the layer hands out for the caller to release with LocalFree
// (FormatMessageW's buffer) come from malloc itself, without a heap header.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return nullptr;
}
