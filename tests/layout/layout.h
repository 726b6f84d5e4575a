// One entry of the layout table: a name ("STARTUPINFOW.cb offset",
// "STD_INPUT_HANDLE") and its value as the compiler saw it. The table is
// built twice from list.h, by the native compiler over platform/include and
// by the cross compiler over mingw-w64's headers, and the two are compared.
// The record is the same bytes on both data models (LP64 and LLP64), so the
// cross-compiled table can be read straight out of its object file.
#pragma once

#include <stddef.h>

#include <type_traits>

struct layout_entry {
    char name[120];
    long long value;
};
static_assert(sizeof(layout_entry) == 128, "the same record on both data models");

// The first entry of every table: tells a table from other bytes.
#define LAYOUT_MAGIC "dorix layout table"

// What a type is, as one letter: the same width can still be the wrong
// type (a signed int where Windows has a DWORD, a pointer where it has a
// number).
template <class T> constexpr long long layout_kind() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U>)
        return std::is_function_v<std::remove_pointer_t<U>> ? 'f' : 'p';
    else if constexpr (std::is_array_v<U>)
        return 'a';
    else if constexpr (std::is_enum_v<U>)
        return 'e';
    else if constexpr (std::is_integral_v<U>)
        return std::is_signed_v<U> ? 's' : 'u';
    else if constexpr (std::is_union_v<U>)
        return 'n';
    else if constexpr (std::is_class_v<U>)
        return 'r';
    else
        return '?';
}

// The size of what a pointer or an array holds, where that is a scalar.
// Handles point to records that are only declared (or, in mingw-w64's
// headers, hold a dummy int): their size says nothing, and records are
// checked on their own.
template <class T> constexpr long long layout_target_size() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U> || std::is_array_v<U>) {
        using V =
            std::remove_cv_t<std::conditional_t<std::is_pointer_v<U>, std::remove_pointer_t<U>,
                                                std::remove_extent_t<U>>>;
        if constexpr (std::is_scalar_v<V>)
            return sizeof(V);
        else
            return 0;
    } else {
        return 0;
    }
}
