// What the layer's DLLs share, as ntdll is shared on Windows: UTF-16 and
// Unix bytes, case mapping, the drive table and path conversion, errno
// translation, and the runtime's command-line splitting. Internal to
// platform/; the program never sees it.
#pragma once

#include <windows.h>

#include <errno.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct stat;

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

// The steps that every conversion shares; what becomes of a lone surrogate
// is each caller's own rule. decode_utf16: the length (1 or 2) and value of
// the code point at text[i], a surrogate pair joined and any other code
// unit, a lone surrogate too, as itself. append_utf8 writes a surrogate
// code point as its three-byte form; append_utf16 a code point above the
// BMP as a pair.
size_t decode_utf16(std::u16string_view text, size_t i, char32_t &value);
void append_utf8(std::string &out, char32_t c);
void append_utf16(std::u16string &out, char32_t c);

// ---------------------------------------------------------------- file names
//
// A Unix name may hold characters that no Windows name can: '"', '*', ':',
// '<', '>', '?', '\\', '|' and the controls U+0001..U+001F. In a Windows name
// each stands as the private-use character U+F000 + its code, so that every
// Unix file has a Windows name that a command line or a wildcard cannot
// misread; the way back restores it. Only names (path components) are
// mapped: arguments and environment values pass as they are.
inline bool is_unix_only_name_char(char32_t c) {
    return (c >= 0x01 && c <= 0x1F) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '\\' || c == '|';
}
constexpr char16_t name_char_base = 0xF000;
// One character of a Unix name as a Windows name spells it, and back.
inline char16_t dos_name_char(char16_t c) {
    return is_unix_only_name_char(c) ? char16_t(name_char_base + c) : c;
}
inline char16_t unix_name_char(char16_t c) {
    return c >= name_char_base && is_unix_only_name_char(char32_t(c - name_char_base))
               ? char16_t(c - name_char_base)
               : c;
}
// The Windows name of a Unix name (one component).
std::u16string dos_name_from_unix(std::string_view bytes);
// The Windows form of a relative Unix path ("a/b"): each name as
// dos_name_from_unix gives it, each '/' a '\\'.
std::u16string dos_names_from_unix(std::string_view relative);
// The Unix name of a Windows name (one component).
std::string unix_name_from_dos(std::u16string_view name);

// ---------------------------------------------------------------- case

// Simple uppercase mapping of one UTF-16 code unit (the Unicode simple case
// mapping for the BMP); code units without a mapping map to themselves.
WCHAR upcase(WCHAR c);
bool equal_nocase(std::u16string_view a, std::u16string_view b);
// Three-way comparison after upcase: <0, 0, >0.
int compare_nocase(std::u16string_view a, std::u16string_view b);

// The fast path of the comparisons for Unix names in ASCII, where upcase is
// 'a'..'z' to 'A'..'Z'. Only when both are in ASCII does it decide: outside
// ASCII a name may match in another length ('ı' upcases to 'I').
inline bool is_ascii(std::string_view s) {
    unsigned char bits = 0;
    for (char c : s)
        bits |= (unsigned char)c;
    return bits < 0x80;
}
inline bool is_ascii(std::u16string_view s) {
    char16_t bits = 0;
    for (char16_t c : s)
        bits |= c;
    return bits < 0x80;
}
inline bool is_ascii_letter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
inline char ascii_upcase(char c) {
    return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}
inline bool equal_nocase_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && ascii_upcase(a[i]) != ascii_upcase(b[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------- locale names
//
// Windows keeps its locale settings per user; here they come from the POSIX
// locale names of the environment, read as they stand, so that the answer
// does not depend on which locales happen to be installed.

// The parts of language[_territory][.codeset][@modifier]; absent parts are
// empty. The views point into the name.
struct locale_name_parts {
    std::string_view language;
    std::string_view territory;
    std::string_view codeset;
    std::string_view modifier;
};
locale_name_parts parse_locale_name(std::string_view name);
// The locale name of a category as POSIX looks it up: the first of LC_ALL,
// the category's variable (such as "LC_CTYPE") and LANG that is set and not
// empty; empty when none is. It points into the environment.
std::string_view locale_name_of_category(const char *category);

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
// regard to case against what exists (an exact match first); a component
// that does not exist keeps its spelling. "\\?\unix" followed by an
// absolute Unix path names that path, byte for byte. Nullopt, with the
// last error set, when the drive is not mapped (ERROR_PATH_NOT_FOUND) or
// the name cannot be a Unix path (ERROR_INVALID_NAME). With missing, also
// whether a listing of its directory, just checked, has no such name: then
// the name is known not to exist without a further system call.
std::optional<std::string> unix_path_from_dos(std::u16string_view dos_path,
                                              bool *missing = nullptr);
// Windows path of an absolute Unix path, through the drive with the longest
// matching root, each name as dos_name_from_unix gives it. Nullopt when no
// drive holds it.
std::optional<std::u16string> dos_path_from_unix(std::string_view unix_path);
// The process's current directory as a full Windows path ("Z:\home\me");
// empty when no drive holds it.
std::u16string current_dos_directory();

// The full path of a Win32 file name by the Win32 rules, against the given
// current directory (a full path): both slashes, "." and "..", drive-relative
// and rooted names, UNC and device names; "\\?\" names stay as given.
// Empty when the name is empty or needs a current directory and has none.
std::u16string full_path_name(std::u16string_view name, std::u16string_view current_dir);
// The same against the process's current directory, which is read only when
// the name is relative to it.
std::u16string full_path_name(std::u16string_view name);
// The Unix path of any Win32 file name, through full_path_name and
// unix_path_from_dos; nullopt with the last error set when it has none.
// With full, also the full Windows path; missing as unix_path_from_dos.
std::optional<std::string> unix_path_of_name(std::u16string_view name,
                                             std::u16string *full = nullptr,
                                             bool *missing = nullptr);
// The Win32 error for errno err after a call on unix_path failed: a missing
// name is ERROR_FILE_NOT_FOUND when its directory exists and
// ERROR_PATH_NOT_FOUND when the directory is missing too, as Windows tells
// them apart.
DWORD win32_error_for_path(int err, const std::string &unix_path);

// ---------------------------------------------------------------- directory listings
//
// One read of a directory serves every lookup in it until it changes: the
// listings are kept per process, keyed by the directory's device and inode
// (a directory reached by several names is read and held once), and checked
// against its modification and status change times at each use. The memory
// they hold is bounded whatever the number of directories a process looks
// in.

struct directory_listing {
    struct entry {
        uint32_t start;  // read: chunk index * chunk_size + offset; kept: in kept_names
        uint16_t length; // in bytes (a Unix name has at most 255)
        uint8_t ascii;   // the name is all ASCII
        uint8_t reserved;
    };
    // The Unix names, without "." and "..", in the order read: each in a
    // chunk, one after the other with a '\0' after each, and in entries
    // where it begins. Chunks rather than a string per name, or one buffer
    // that grows: a listing is read whole, most of its names are only ever
    // looked at once, and chunks never move as the listing grows, so that
    // reading takes little more memory than the names themselves.
    static constexpr size_t chunk_size = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks;
    std::vector<entry> read_entries;
    // A listing kept between runs is used where the kept file lies in
    // memory: its entries and names are there, and file keeps it mapped.
    std::shared_ptr<const void> file;
    const entry *kept_entries = nullptr;
    const char *kept_names = nullptr;
    size_t kept_count = 0;
    // A kept listing files its entries by name_stem_key: a chain of them
    // (entry index + 1, 0 ending it) from heads[key % buckets] through next.
    const uint32_t *kept_heads = nullptr;
    const uint32_t *kept_next = nullptr;
    uint32_t kept_buckets = 0;
    size_t bytes = 0; // the memory it holds

    std::span<const entry> entries() const {
        return kept_entries ? std::span<const entry>(kept_entries, kept_count)
                            : std::span<const entry>(read_entries);
    }
    // Calls f with the index of each entry whose name may have the stem
    // key (every entry without an index, or without a key), until f
    // returns false.
    template <typename F> void for_each_entry(std::optional<uint32_t> key, F f) const {
        if (!kept_heads || !key) {
            const size_t n = entries().size();
            for (size_t i = 0; i < n; i++)
                if (!f(i))
                    return;
            return;
        }
        uint32_t at = kept_heads[*key & (kept_buckets - 1)];
        for (size_t steps = 0; at != 0 && at <= kept_count && steps < kept_count; steps++) {
            if (!f(size_t(at - 1)))
                return;
            at = kept_next[at - 1];
        }
    }
    std::string_view name(size_t i) const {
        const entry &e = entries()[i];
        if (kept_names)
            return std::string_view(kept_names + e.start, e.length);
        return std::string_view(chunks[e.start / chunk_size].get() + e.start % chunk_size,
                                e.length);
    }
};
// The key of a name in a kept listing's index: its Windows spelling
// (dos_name_from_unix), each unit upcased, up to its first '.'. Any two
// names that compare equal without regard to case have the same key, and
// so does any name that a pattern whose literal part holds that stem
// matches.
uint32_t name_stem_key(std::string_view unix_name);
// The same of a Windows string that is already the stem (no '.').
uint32_t stem_key(std::u16string_view stem);
// The stem that every name a FindFirstFileW pattern (its Windows name
// characters mapped) matches has, when the pattern tells it: the literal
// part before its first wildcard holds a '.', or the pattern is a literal
// followed by ".*".
std::optional<std::u16string_view> pattern_stem(std::u16string_view pattern);

// A directory's times have the file system's granularity: a change made
// within the same tick as a read could leave them as they were. A listing
// is trusted for good only when the directory had changed neither its
// contents (modification time) nor anything else (status change time,
// which no program can set back) for longer than that before it was read.
// Times are taken from the kernel's coarse clock, a few milliseconds behind
// the real one; file systems of whole seconds (ext2, ext3, ext4 with small
// inodes) or two (FAT) show it in their times, whose nanoseconds are 0.
constexpr long long listing_settled_after_ns = 50000000LL;
constexpr long long coarse_listing_settled_after_ns = 2000000000LL;
// Whether a listing read at read_ns of a directory with those times (all in
// nanoseconds of the real-time clock) is trusted for good.
inline bool listing_settled(long long read_ns, long long mtime_ns, long long ctime_ns) {
    const bool coarse = mtime_ns % 1000000000LL == 0 || ctime_ns % 1000000000LL == 0;
    const long long after = coarse ? coarse_listing_settled_after_ns : listing_settled_after_ns;
    return read_ns - mtime_ns > after && read_ns - ctime_ns > after;
}
inline long long nanoseconds(long long sec, long long nsec) {
    return sec * 1000000000LL + nsec;
}
inline long long nanoseconds(const struct timespec &t) {
    return nanoseconds(t.tv_sec, t.tv_nsec);
}
// The listing kept between runs for the directory st describes, and when it
// was read; null when none is kept or it no longer holds.
std::shared_ptr<const directory_listing> kept_listing_of(const struct stat &st,
                                                         struct timespec &read_at);
// Offers a listing just read from the open directory dir_fd (st its status
// before the read, read_at the time of the read) to later runs; it is kept
// when it may be (settled, on a local file system, not too large) at the
// end of the run.
void keep_listing_between_runs(int dir_fd, const struct stat &st, const struct timespec &read_at,
                               std::shared_ptr<const directory_listing> listing);
// Writes the kept file when this run has listings to add to it: at most once
// a run, at its end (ExitProcess, or exit after wmain returns).
void write_kept_listings();
// The effective user, asked once: the layer has no call that changes it.
uid_t effective_uid();
// Whether the kept file holds any listing (it is read on first use).
bool have_kept_listings();
// The listing of a Unix directory; null with err set (an errno value) when
// it cannot be read.
std::shared_ptr<const directory_listing> directory_listing_of(const std::string &unix_dir,
                                                              int &err);
// This process has changed the directory a file is made in: the checks of
// a moment ago no longer stand for it.
void forget_recent_directory_checks();
// The name of the entry of a Unix directory that equals name (a Windows
// name; unix_name, its Unix bytes) without regard to case; among names that
// differ only in case, the smallest in byte order. Nullopt when there is
// none or the directory cannot be read.
std::optional<std::string> find_without_case(const std::string &unix_dir,
                                             std::string_view unix_name, std::u16string_view name);

// ---------------------------------------------------------------- files

// What Windows shows of a file: its attributes, size and times.
struct unix_file_info {
    DWORD attributes;
    DWORD reparse_tag; // IO_REPARSE_TAG_SYMLINK for a link that leads nowhere
    ULONGLONG size;
    FILETIME creation_time, last_access_time, last_write_time;
};
// Links are followed, as the file a link names is what a program opens; a
// link that leads nowhere is shown as the link it is. hidden_name: the
// name, as the program sees it, begins with '.'. False with errno set when
// nothing is there.
bool unix_file_info_of(const std::string &unix_path, bool hidden_name, unix_file_info &info);

// ---------------------------------------------------------------- environment

// The Win32 view of one environment variable (PATH in Windows form, the
// default PATHEXT when Unix has none); nullopt when not set.
std::optional<std::u16string> environment_variable(std::u16string_view name);
// The environment for a Unix child: this process's own, as it came.
std::vector<std::string> unix_environment();
// A Unix search path in Windows form: "/usr/bin:/bin" is "Z:\usr\bin;Z:\bin",
// an element holding ';' is put in double quotes, an empty element (the
// current directory) is "."; names as dos_name_from_unix gives them.
// Elements that no drive holds are dropped.
std::u16string dos_path_list_from_unix(std::string_view unix_list);
// And back: quoted elements are unquoted, elements that cannot be turned
// into a Unix path, or that would hold ':', are dropped.
std::string unix_path_list_from_dos(std::u16string_view dos_list);

// ---------------------------------------------------------------- command lines

// Splits a command line as the Microsoft C runtime does since 2008. With
// program_name, the first argument follows the rule for argv[0] (quotes but
// no escapes).
std::vector<std::u16string> split_command_line(std::u16string_view line, bool program_name);
// The inverse for one argument after the program name: a blank and arg,
// in double quotes where the splitting needs them, so that
// split_command_line gives arg back exactly.
void append_quoted_argument(std::u16string &line, std::u16string_view arg);

// ---------------------------------------------------------------- wildcards

// DOS wildcard match of a file name against a pattern: '*' and '?', a
// trailing ".*" that also matches a name without an extension, without
// regard to case.
bool wildcard_match(std::u16string_view pattern, std::u16string_view name);

// ---------------------------------------------------------------- system calls

// Calls call() again for as long as it fails with EINTR (a signal handler
// ran), as a call restarted by SA_RESTART would be: its last result, with
// errno as that call left it. For the calls that fail with -1 and errno.
template <class Call> auto retry_interrupted(Call call) {
    decltype(call()) result;
    do
        result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

// ---------------------------------------------------------------- the process and its image

// What every start-up does before the program's own code runs: the state a
// Unix parent may leave behind that Windows has no notion of is reset.
void reset_inherited_process_state();
// A Windows image that this process runs (the test loader maps one; the
// native build has none): its base is the main module's handle
// (GetModuleHandleW(NULL)), and its resource directory holds the program's
// resources. Null: the program is this executable.
void set_main_image(const void *base);
const void *main_image();
// The size of the main image's mapping (its SizeOfImage); 0 without one.
size_t main_image_size();

// ---------------------------------------------------------------- debug lines

// The classes of a debug line, as the program numbers them.
enum debug_class { debug_fixme = 0, debug_err = 1, debug_warn = 2, debug_trace = 3 };
// Whether VOPADEBUG switches the class on for the layer's channel.
bool debug_enabled(debug_class cls, const char *channel);
// One line "[time:][pid:]tid:class:channel:function text" on the standard
// error stream when the class is on; a line feed is added where the text
// has none.
void debug_log(debug_class cls, const char *channel, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The warn line of a system call that failed for a cause the caller cannot
// see: `call("on") failed: ENAME (text)`.
void warn_failed_call(const char *channel, const char *function, const char *call, const char *on,
                      int err);

} // namespace vopa
