// What the layer's DLLs share, as ntdll is shared on Windows: UTF-16 and
// Unix bytes, case mapping, the drive table and path conversion, errno
// translation, and the runtime's command-line splitting. Internal to
// platform/; the program never sees it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vopa {

// ---------------------------------------------------------------- UTF-16 and Unix bytes
//
// Unix names, arguments and environment strings are bytes, normally UTF-8.
// A byte that does not belong to valid UTF-8 becomes the lone surrogate
// U+DC80..U+DCFF (0xDC00 + byte), and the way back restores that byte, so
// that nothing passes through the layer altered. Any other lone surrogate
// is written as its three-byte (CESU-like) form, which turns back into the
// same code unit.
std::u16string utf16_from_unix(std::string_view bytes);
std::string unix_from_utf16(std::u16string_view text);

// ---------------------------------------------------------------- case

// Simple uppercase mapping of one UTF-16 code unit (the Unicode simple case
// mapping for the BMP); code units without a mapping map to themselves.
WCHAR upcase(WCHAR c);
bool equal_nocase(std::u16string_view a, std::u16string_view b);
// Three-way comparison after upcase: <0, 0, >0.
int compare_nocase(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------- errors

// Win32 error code for an errno value.
DWORD win32_error_from_errno(int err);
// SetLastError(win32_error_from_errno(errno)).
void set_last_error_from_errno();

// ---------------------------------------------------------------- drives and paths
//
// Drive Z: is the Unix root; VOPA_DRIVE_<letter>=<unix dir> adds drives.
// Paths given to these functions are full Windows paths ("C:\dir\file",
// backslashes only, as GetFullPathNameW returns them) and absolute Unix
// paths.

// Unix path of a full Windows path, with each component matched without
// regard to case against what exists (an exact match first). Nullopt when
// the drive is not mapped or the name cannot be a Unix path.
std::optional<std::string> unix_path_from_dos(std::u16string_view dos_path);
// Windows path of an absolute Unix path, through the drive with the longest
// matching root.
std::optional<std::u16string> dos_path_from_unix(std::string_view unix_path);
// The process's current directory as a full Windows path ("Z:\home\me").
std::u16string current_dos_directory();

// ---------------------------------------------------------------- environment

// The Win32 view of one environment variable (PATH in Windows form, the
// default PATHEXT when Unix has none); nullopt when not set.
std::optional<std::u16string> environment_variable(std::u16string_view name);

// ---------------------------------------------------------------- command lines

// Splits a command line as the Microsoft C runtime does since 2008. With
// program_name, the first argument follows the rule for argv[0] (quotes but
// no escapes).
std::vector<std::u16string> split_command_line(std::u16string_view line, bool program_name);

// ---------------------------------------------------------------- wildcards

// DOS wildcard match of a file name against a pattern: '*' and '?', a
// trailing ".*" that also matches a name without an extension, without
// regard to case.
bool wildcard_match(std::u16string_view pattern, std::u16string_view name);

} // namespace vopa
