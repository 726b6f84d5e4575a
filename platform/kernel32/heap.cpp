// The process heap over the C library's allocator.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <malloc.h>

namespace {
// A distinct non-null value; the process has one heap.
int process_heap;
} // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) { return &process_heap; }

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (hHeap != &process_heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A zero-byte block is still a distinct block, as on Windows.
    void *p = (dwFlags & HEAP_ZERO_MEMORY) ? calloc(1, dwBytes ? dwBytes : 1)
                                          : malloc(dwBytes ? dwBytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

extern "C" LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem,
                                     SIZE_T dwBytes) {
    if (hHeap != &process_heap || !lpMem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t old_size = malloc_usable_size(lpMem);
    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
        // The C allocator cannot promise to stay in place beyond the block's
        // usable size.
        if (dwBytes > old_size) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return lpMem;
    }
    void *p = realloc(lpMem, dwBytes ? dwBytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old_size)
        memset((char *)p + old_size, 0, dwBytes - old_size);
    return p;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &process_heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    free(lpMem);
    return TRUE;
}

// Blocks that the layer hands out for the caller to release with LocalFree
// (FormatMessageW's buffer) come from malloc too.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return nullptr;
}
