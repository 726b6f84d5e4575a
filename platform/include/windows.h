// Win32 declarations for the Linux build, written from the public API
// documentation. Only what dorix calls is declared. Types keep their Win32
// widths on LP64 and records their x86-64 Windows layout.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- types

#define WINAPI
#define __cdecl
#define CALLBACK
#define WINBASEAPI
#define CONST const

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned short WORD;
typedef unsigned short USHORT;
// On LP64 an unsigned long has 64 bits, so the 32-bit Win32 types are built on the fixed-width
// ones; using long here would change record layouts.
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef SIZE_T *PSIZE_T;
typedef char CHAR;
// wchar_t has 32 bits on Linux. char16_t has 16, matches u"" literals, and is a type of its own,
// so functions can be overloaded on it beside the C library's wchar_t versions.
typedef char16_t WCHAR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *PCWSTR;
typedef void VOID;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef BOOL *LPBOOL;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef WORD *LPWORD;
typedef LONG *LPLONG;
typedef DWORD LCID;
typedef WORD LANGID;
// Signed on purpose: a failure code has its top bit set and so tests as negative.
typedef LONG HRESULT;

typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE *LPHANDLE;
// These structs stay incomplete. They exist to make each handle kind a distinct pointer type, so
// that passing an HWND where an HKEY is expected fails to compile. HANDLE is a plain void pointer
// and accepts them all.
struct HINSTANCE__;
typedef HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__ *HWND;
struct HKEY__;
typedef HKEY__ *HKEY;
struct HICON__;
typedef HICON__ *HICON;
struct HMONITOR__;
typedef HMONITOR__ *HMONITOR;
typedef HANDLE HLOCAL;
// An empty parameter list means no arguments in C++, so a pointer of this type has to be cast to
// the function's real signature before it is called.
typedef INT_PTR(WINAPI *FARPROC)();

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(UINT) == 4, "32-bit integer types");
static_assert(sizeof(BOOL) == 4 && sizeof(WCHAR) == 2, "BOOL and WCHAR widths");
static_assert(sizeof(HANDLE) == sizeof(void *) && sizeof(ULONG_PTR) == sizeof(void *),
              "pointer-sized handles");

#define TRUE 1
#define FALSE 0
#ifndef NULL
// Used just when the headers included above have left NULL undefined.
#define NULL nullptr
#endif
// Counts WCHARs including the terminator, so a buffer of this size holds a path of at most 259
// units.
#define MAX_PATH 260

// As in Windows' own header, TEXT expands its argument first, so that
// TEXT(NAME) of a macro that names a string literal works.
#define __TEXT(s) u##s
#define TEXT(s) __TEXT(s)

// The two halves overlay QuadPart in little-endian order: a QuadPart of 0x100000002 reads as
// HighPart 1 and LowPart 2. The sign is carried by HighPart.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Made of two DWORDs, so it is aligned to 4 bytes, not 8. Combine the halves by shifting the high
// one left by 32; casting a pointer to this record to a 64-bit integer pointer can give a
// misaligned access.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// The pointer falls at offset 8 after four bytes of padding, which makes the record 24 bytes long.
// Callers put that size in nLength.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Declared without a body, so code using this header can pass a pointer, such as null, but cannot
// create one of these records.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// The primary language takes the low 10 bits and the sublanguage the 6 above: MAKELANGID(0x09,
// 0x01) is 0x400 | 0x09, or 0x0409. The two macros that follow split that value into 0x09 and 0x01
// again.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(l) ((WORD)(l)&0x3ff)
#define SUBLANGID(l) ((WORD)(l) >> 10)
#define LANG_NEUTRAL 0x00
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01

// Carries a 16-bit number in a pointer argument. The WORD cast drops higher bits, so 0x10006
// becomes 6. The result is not an address and must not be dereferenced.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// True when nothing is set above the low 16 bits, which includes a null pointer; test for null
// first where the two differ.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define RT_STRING MAKEINTRESOURCEW(6)

// ---------------------------------------------------------------- error codes

#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
// The L suffix makes these constants 64 bits wide on LP64. Comparing one with a DWORD widens the
// DWORD without loss, but passing one through a variable argument list needs a cast to DWORD if
// the format expects 32 bits.
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_ENVIRONMENT 10L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_EXE_MACHINE_TYPE_MISMATCH 216L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_NO_ASSOCIATION 1155L
#define ERROR_DDE_FAIL 1156L
#define ERROR_DLL_NOT_FOUND 1157L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_ELEVATION_REQUIRED 740L

// ---------------------------------------------------------------- heap, errors, modules

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

// ---------------------------------------------------------------- strings and locales

#define LOCALE_USER_DEFAULT 0x0400
// The two default locales are neutral-language identifiers: MAKELANGID(0, 1) gives 0x0400 for the
// user default and MAKELANGID(0, 2) gives 0x0800 here.
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007f
#define NORM_IGNORECASE 0x00000001
#define LINGUISTIC_IGNORECASE 0x00000010
#define SORT_STRINGSORT 0x00001000
// The results of CompareStringW start at 1 because 0 reports failure. Subtract CSTR_EQUAL from a
// non-zero result to get the negative, zero or positive value of the C comparison functions.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
// The values 0, 1 and 3 are placeholders that the conversion functions resolve to an actual code
// page; the UTF ones below name theirs directly.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define MB_PRECOMPOSED 0x00000001
// Does the same job as WC_ERR_INVALID_CHARS for the opposite direction, but with a different bit:
// 0x08 here against 0x80 there. The WC_ and MB_ flags are not interchangeable.
#define MB_ERR_INVALID_CHARS 0x00000008

// ---------------------------------------------------------------- messages

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
// The low byte of the flags is a number, the line width, not a set of options. The option bits
// start at 0x100 so that the two can be combined.
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000ff

// ---------------------------------------------------------------- console and files

#define STD_INPUT_HANDLE ((DWORD)-10)
// The cast wraps the negative number into a DWORD, here 0xFFFFFFF5. These are selectors for
// GetStdHandle, not handles themselves.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
// LONG_PTR widens -1 to all 64 bits before the cast to a pointer. CreateFileW and FindFirstFileW
// report failure with this value, while CreateJobObjectA does so with null, so a check has to
// match the function called.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Every bit is set, so a test such as & FILE_ATTRIBUTE_DIRECTORY succeeds on it. Compare with this
// value before looking at single attributes.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_EXECUTE 0x20000000
#define GENERIC_ALL 0x10000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// The dispositions are alternatives, not bits: CREATE_NEW | CREATE_ALWAYS is 1 | 2, which is
// OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
// The FILE_FLAG_ bits share one CreateFileW argument with the FILE_ATTRIBUTE_ bits and lie above
// them, so both can be combined. Opening a directory needs this one.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
// Identifies a symbolic link among reparse points. A find record carries the tag in dwReserved0,
// which has meaning just when FILE_ATTRIBUTE_REPARSE_POINT is set.
#define IO_REPARSE_TAG_SYMLINK 0xA000000CL

// One FILE_NAME_ value is combined with one VOLUME_NAME_ value. The zero members are the defaults,
// a normalized name with a drive letter, and cannot be detected with a bit test.
#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4

// Every member is aligned to 4 bytes or less, so there is no padding: 44 bytes of numbers, 520 for
// the name and 28 for the short name make the 592 asserted below.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first, the reverse of FILETIME, so the two size fields cannot be read as
    // one little-endian 64-bit number. The size is nFileSizeHigh shifted left by 32, plus
    // nFileSizeLow.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Holds the last path component alone; the caller joins it to the directory that was searched.
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW layout");

// ---------------------------------------------------------------- processes

#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
// The priority classes travel in the same CreateProcessW argument as the creation flags, so their
// bits must stay distinct from those of the CREATE_ values.
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
// The environment block is passed as an untyped pointer; this flag says that it holds WCHARs
// rather than bytes.
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_SEPARATE_WOW_VDM 0x00000800
#define CREATE_SHARED_WOW_VDM 0x00001000
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
// Tells CreateProcessW that the start-up record is a STARTUPINFOEXW, so that lpAttributeList is
// read.
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3

#define IMAGE_FILE_MACHINE_UNKNOWN 0
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_ARMNT 0x01c4
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xaa64

// Zero is a valid answer here, so success has to be judged by the return value of GetBinaryTypeW
// and not by the type it stores.
#define SCS_32BIT_BINARY 0
#define SCS_DOS_BINARY 1
#define SCS_WOW_BINARY 2
#define SCS_PIF_BINARY 3
#define SCS_POSIX_BINARY 4
#define SCS_OS216_BINARY 5
#define SCS_64BIT_BINARY 6

// The same number as WAIT_FAILED, but this one is a timeout passed in and the other a result
// coming back.
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// GetExitCodeProcess gives this for a running process, yet a process may also exit with 259.
// Waiting on the handle with a zero timeout tells the two apart.
#define STILL_ACTIVE 259

// Padding follows cb and cbReserved2 to align the pointers after them. The offsets run 8 for
// lpReserved, 32 for dwX, 64 for wShowWindow, 72 for lpReserved2 and 80 for hStdInput, and end at
// 104.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    // Says which of the other fields count: wShowWindow needs STARTF_USESHOWWINDOW, and the three
    // standard handles need STARTF_USESTDHANDLES.
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW layout");

// Opaque to callers; its real size lives in kernel32.
typedef struct _PROC_THREAD_ATTRIBUTE_LIST PROC_THREAD_ATTRIBUTE_LIST, *PPROC_THREAD_ATTRIBUTE_LIST,
    *LPPROC_THREAD_ATTRIBUTE_LIST;

// StartupInfo has to stay the first member, since callers pass the address of this record as an
// LPSTARTUPINFOW. StartupInfo.cb then holds the size of the whole record, 112, not 104.
typedef struct _STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;
static_assert(sizeof(STARTUPINFOEXW) == 112, "STARTUPINFOEXW layout");

// These are identifiers, not flags to combine: each attribute takes its own call of
// UpdateProcThreadAttribute.
#define PROC_THREAD_ATTRIBUTE_PARENT_PROCESS 0x00020000
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000d
#define PROC_THREAD_ATTRIBUTE_MACHINE_TYPE 0x00020019

// After a successful CreateProcessW the caller owns both handles and closes each with CloseHandle,
// the thread's too when it has no use for it.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// ---------------------------------------------------------------- jobs

typedef enum _JOBOBJECTINFOCLASS {
    // The number tells SetInformationJobObject which record the untyped pointer leads to, so
    // class, record and length must agree. Class 9 goes with JOBOBJECT_EXTENDED_LIMIT_INFORMATION.
    JobObjectBasicAccountingInformation = 1,
    JobObjectBasicLimitInformation = 2,
    JobObjectBasicProcessIdList = 3,
    JobObjectBasicUIRestrictions = 4,
    JobObjectSecurityLimitInformation = 5,
    JobObjectEndOfJobTimeInformation = 6,
    JobObjectAssociateCompletionPortInformation = 7,
    JobObjectBasicAndIoAccountingInformation = 8,
    JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;

#define JOB_OBJECT_LIMIT_WORKINGSET 0x00000001
#define JOB_OBJECT_LIMIT_PROCESS_TIME 0x00000002
#define JOB_OBJECT_LIMIT_JOB_TIME 0x00000004
#define JOB_OBJECT_LIMIT_ACTIVE_PROCESS 0x00000008
#define JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION 0x00000400
#define JOB_OBJECT_LIMIT_BREAKAWAY_OK 0x00000800
#define JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK 0x00001000
// Ends the job's processes when its last handle closes, so the job handle must stay open as long
// as they should run. It is set through the extended record, not the basic one.
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000

typedef struct _IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
} IO_COUNTERS, *PIO_COUNTERS;

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    // Selects the limits that apply; a value in another field has no effect without its bit here.
    // The padding after this field and after ActiveProcessLimit brings the record to 64 bytes.
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION, *PJOBOBJECT_BASIC_LIMIT_INFORMATION;

// The basic record takes 64 bytes, the counters 48 and the four sizes 32, which gives the 144
// asserted below.
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION, *PJOBOBJECT_EXTENDED_LIMIT_INFORMATION;
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144,
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION layout");

// ---------------------------------------------------------------- console control

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
// A handler returns TRUE to say it dealt with the event; FALSE passes the event on to the next
// handler.
typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD CtrlType);

// ---------------------------------------------------------------- memory, threads, exceptions

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80
// PAGE_GUARD and PAGE_NOCACHE are modifiers added to one of the protections above. Mask them off
// before comparing: a guarded read-write page reads 0x104, not 0x04.
#define PAGE_GUARD 0x100
#define PAGE_NOCACHE 0x200
#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define MEM_FREE 0x10000
// MEM_PRIVATE, MEM_MAPPED and MEM_IMAGE appear in the Type field of a query, while the three
// values above them describe State.
#define MEM_PRIVATE 0x20000
#define MEM_MAPPED 0x40000
#define MEM_IMAGE 0x1000000

// PartitionId lies at offset 20, in space that would otherwise be padding before RegionSize at 24.
// Four bytes of tail padding after Type make the total 48.
typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    // The protection the region was first allocated with; Protect further down is the one in force
    // now.
    DWORD AllocationProtect;
    WORD PartitionId;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48, "MEMORY_BASIC_INFORMATION layout");

typedef struct _RTL_CRITICAL_SECTION_DEBUG *PRTL_CRITICAL_SECTION_DEBUG;
// Initialize a section before its first use and keep it at one address, since a copy is not a
// usable lock. The owning thread may enter again, and each entry needs its own leave.
typedef struct _RTL_CRITICAL_SECTION {
    PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION layout");

// Index 0 is a valid slot, so a failed TlsAlloc has to be recognized by this value and not by
// zero.
#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)

// Declared ahead so that the filter type below names this struct at file scope; its contents are
// not needed for a pointer.
struct _EXCEPTION_POINTERS;
typedef LONG(WINAPI *LPTOP_LEVEL_EXCEPTION_FILTER)(struct _EXCEPTION_POINTERS *ExceptionInfo);
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// ---------------------------------------------------------------- functions

extern "C" {

// kernel32: heap
HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// On failure this returns null and leaves the old block allocated. Keep the old pointer until the
// result has been checked, or the block is lost.
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// Releases the buffer that FormatMessageW allocates under FORMAT_MESSAGE_ALLOCATE_BUFFER. Success
// is reported by null, the reverse of most calls here.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// kernel32: errors, threads, time, process end
DWORD WINAPI GetLastError(void);
// The error code is kept per thread and later calls may overwrite it, so read it right after the
// failure and before any clean-up.
void WINAPI SetLastError(DWORD dwErrCode);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);
// Wraps to zero after about 49.7 days. Unsigned subtraction still gives the elapsed time: from
// 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
DWORD WINAPI GetTickCount(void);
[[noreturn]] void WINAPI ExitProcess(UINT uExitCode);

// kernel32: memory, threads, synchronisation, exceptions, start-up
SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);
BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect,
                           PDWORD lpflOldProtect);
DWORD WINAPI TlsAlloc(void);
BOOL WINAPI TlsFree(DWORD dwTlsIndex);
// Null may be a stored value as well as a failure; GetLastError tells which.
LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
void WINAPI Sleep(DWORD dwMilliseconds);
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);
void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo);

// kernel32: modules
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// The name is a narrow string even though the module name is wide.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// kernel32: memory probes
BOOL WINAPI IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);

// kernel32: strings and code pages
int WINAPI CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                          LPCWSTR lpString2, int cchCount2);
UINT WINAPI GetOEMCP(void);
UINT WINAPI GetACP(void);
// The input is counted in UTF-16 units and the output in bytes. An input length of -1 means a
// terminated string and includes the terminator in the result; an output size of 0 asks for the
// size needed.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);

// kernel32: messages
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list *Arguments);

// kernel32: console and file output
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
// Counts UTF-16 units and works on a console handle. Output redirected to a file or pipe goes
// through WriteFile instead, which counts bytes and does no conversion.
BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const void *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// kernel32: environment
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// kernel32: files and paths
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR *lpFilePart);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES is the normal end of a search; another error code means that the
// listing is incomplete.
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
// Search handles are closed here and not with CloseHandle.
BOOL WINAPI FindClose(HANDLE hFindFile);
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The result has two meanings: the length without the terminator when the path fits, or the size
// needed with the terminator when it does not. A result of cchFilePath or more therefore means the
// buffer was too small.
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                       DWORD dwFlags);
BOOL WINAPI CloseHandle(HANDLE hObject);

// kernel32: processes
BOOL WINAPI GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType);
// Normally called twice: first with a null list, which fails but stores the size needed in lpSize,
// then with a block of that size.
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                              DWORD dwAttributeCount, DWORD dwFlags,
                                              PSIZE_T lpSize);
// The list keeps the pointer lpValue rather than the data behind it, so the value must stay alive
// until the list is no longer used.
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags,
                                      DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize,
                                      PVOID lpPreviousValue, PSIZE_T lpReturnSize);
// lpCommandLine is not const because the call may write to it; pass a writable buffer, not a
// string literal.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
// Check for WAIT_FAILED as well as WAIT_TIMEOUT; the exit code is final just after WAIT_OBJECT_0.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// kernel32: jobs
HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName);
BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                    LPVOID lpJobObjectInformation,
                                    DWORD cbJobObjectInformationLength);
BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);

// user32
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// ntdll
int __cdecl _vsnprintf(char *buffer, size_t count, const char *format, va_list argptr);

} // extern "C"

// ---------------------------------------------------------------- C runtime, wide strings
//
// The runtime's wide-character functions work on UTF-16 here, where the C
// library's own work on 32-bit wchar_t; these overloads sit beside them.

size_t wcslen(const WCHAR *s);
WCHAR *wcscpy(WCHAR *dest, const WCHAR *src);
const WCHAR *wcschr(const WCHAR *s, WCHAR c);
// The const and non-const pairs let a search in a writable string return a writable pointer while
// a const string stays const.
WCHAR *wcschr(WCHAR *s, WCHAR c);
const WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
WCHAR *wcsrchr(WCHAR *s, WCHAR c);
const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept);
WCHAR *wcspbrk(WCHAR *s, const WCHAR *accept);
int wcscmp(const WCHAR *a, const WCHAR *b);
WCHAR *_wcsdup(const WCHAR *s);
// Formats into a UTF-16 buffer; %s takes a wide string, as the Windows
// runtime's wide printf family has it.
int swprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...);
// count is in WCHARs and includes the terminator. With a count of 4, a text of 4 units is cut to
// 3, terminated, and reported as -1; a count of 0 returns -1 and writes nothing.
int vswprintf(WCHAR *buffer, size_t count, const WCHAR *format, va_list args);
extern "C" char *_strdup(const char *s);

// Supplied by the program and called from main in crt/start.cpp, which passes its result to exit.
// Both vectors end in a null pointer and are not freed before the process ends.
int wmain(int argc, WCHAR **argv, WCHAR **envp);
