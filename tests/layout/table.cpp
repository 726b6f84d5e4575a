// The layout table, compiled twice: by the native compiler over
// platform/include, linked into layout_test; and by the cross compiler over
// mingw-w64's headers, with the image's own flags, into an object whose
// .layout section the build copies out for layout_test to read. Nothing of
// it runs on Windows: every value is a constant the compiler wrote.
#include <windows.h>
#include <shellapi.h>

#include "tests/layout/layout.h"

#define LAYOUT_RECORD(T) {#T " size", sizeof(T)}, {#T " align", alignof(T)},
#define LAYOUT_FIELD(T, f)                                                                         \
    {#T "." #f " offset", offsetof(T, f)}, {#T "." #f " size", sizeof(((T *)nullptr)->f)},         \
        {#T "." #f " kind", layout_kind<decltype(((T *)nullptr)->f)>()},
#define LAYOUT_TYPE(T)                                                                             \
    {#T " size", sizeof(T)}, {#T " kind", layout_kind<T>()},                                       \
        {#T " target size", layout_target_size<T>()},
#define LAYOUT_POINTS_TO(P, T) {#P " is " #T " *", std::is_same_v<P, T *>},
#define LAYOUT_SAME(A, B) {#A " is " #B, std::is_same_v<A, B>},
#define LAYOUT_CONSTANT(x) {#x, (long long)(x)},
#define LAYOUT_POINTER(x) {#x, (long long)(INT_PTR)(x)},
#ifdef _WIN32
#define LAYOUT_DOCUMENTED(x, v) {#x, (long long)(v)},
#else
#define LAYOUT_DOCUMENTED(x, v) {#x, (long long)(x)},
#endif
#define LAYOUT_OPAQUE(T) {#T " opaque", 0},
#define LAYOUT_UNCHECKED(x) {#x " unchecked", 0},

// Kept whole in a section of its own, which the build copies out of the
// cross-compiled object byte for byte.
extern "C" {
extern const layout_entry dorix_layout[];
extern const size_t dorix_layout_count;
__attribute__((used, section(".layout"))) const layout_entry dorix_layout[] = {
    {LAYOUT_MAGIC, sizeof(layout_entry)},
#include "tests/layout/list.h"
};
const size_t dorix_layout_count = sizeof dorix_layout / sizeof dorix_layout[0];
}
