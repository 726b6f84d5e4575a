// The runtime's wide string functions over UTF-16.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

size_t wcslen(const WCHAR *s) {
    const WCHAR *p = s;
    while (*p)
        p++;
    return size_t(p - s);
}

WCHAR *wcscpy(WCHAR *dest, const WCHAR *src) {
    WCHAR *d = dest;
    while ((*d++ = *src++) != 0) {
    }
    return dest;
}

// The match is tested before the end of the string, so a c of 0 finds the terminator and returns a
// pointer to it, not null.
const WCHAR *wcschr(const WCHAR *s, WCHAR c) {
    for (;; s++) {
        if (*s == c)
            return s;
        if (!*s)
            return nullptr;
    }
}

// The cast to const selects the overload above; without it the call would resolve to this function
// and recurse without end.
WCHAR *wcschr(WCHAR *s, WCHAR c) {
    return const_cast<WCHAR *>(wcschr((const WCHAR *)s, c));
}

// Remembers the latest match and scans on to the terminator, which itself counts as a match when c
// is 0.
const WCHAR *wcsrchr(const WCHAR *s, WCHAR c) {
    const WCHAR *last = nullptr;
    for (;; s++) {
        if (*s == c)
            last = s;
        if (!*s)
            return last;
    }
}

WCHAR *wcsrchr(WCHAR *s, WCHAR c) {
    return const_cast<WCHAR *>(wcsrchr((const WCHAR *)s, c));
}

const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept) {
    for (; *s; s++) {
        for (const WCHAR *a = accept; *a; a++)
            if (*s == *a)
                return s;
    }
    return nullptr;
}

WCHAR *wcspbrk(WCHAR *s, const WCHAR *accept) {
    return const_cast<WCHAR *>(wcspbrk((const WCHAR *)s, accept));
}

// Orders by unsigned code unit, not by code point or locale: a surrogate such as 0xD800 sorts
// before 0xE000.
int wcscmp(const WCHAR *a, const WCHAR *b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b ? 0 : (*a < *b ? -1 : 1);
}

// The copy comes from malloc, so the caller releases it with free; null means the allocation
// failed.
WCHAR *_wcsdup(const WCHAR *s) {
    size_t bytes = (wcslen(s) + 1) * sizeof(WCHAR);
    WCHAR *copy = (WCHAR *)malloc(bytes);
    if (copy)
        memcpy(copy, s, bytes);
    return copy;
}

extern "C" char *_strdup(const char *s) {
    size_t bytes = strlen(s) + 1;
    char *copy = (char *)malloc(bytes);
    if (copy)
        memcpy(copy, s, bytes);
    return copy;
}
