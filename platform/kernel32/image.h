// What kernel32 tells of an image, for the layer's own use.
#pragma once

#include <windows.h>

#include <string>

namespace vopa {

// GetBinaryTypeW, which also gives the first bytes of the file when head is
// given: up to head->size() of them as it comes in, none where the file is
// no regular file or cannot be read. A caller that looks at the contents
// too (the shell's content sniffing) so opens the file once.
BOOL binary_type_and_head(LPCWSTR lpApplicationName, LPDWORD lpBinaryType, std::string *head);

} // namespace vopa
