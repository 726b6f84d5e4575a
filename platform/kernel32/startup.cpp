// What a process is told of its own start, and what it asks to happen when
// it fails.
#include <windows.h>

#include <signal.h>
#include <string.h>

#include "ntdll/ntdll.h"

namespace vopa {

// An ignored SIGCHLD, which a parent may leave behind, would have the
// kernel collect every child at its end, and no wait could see its exit
// code. Windows has no such setting to inherit.
void reset_inherited_process_state() {
    struct sigaction child_default = {};
    child_default.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &child_default, nullptr);
}

} // namespace vopa

// A Linux process is started with no window to place and no show state: the
// record says so (no STARTF_ flags), and the standard handles are the
// process's own.
extern "C" void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo) {
    memset(lpStartupInfo, 0, sizeof *lpStartupInfo);
    lpStartupInfo->cb = sizeof *lpStartupInfo;
    lpStartupInfo->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    lpStartupInfo->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    lpStartupInfo->hStdError = GetStdHandle(STD_ERROR_HANDLE);
}

namespace {
LPTOP_LEVEL_EXCEPTION_FILTER top_level_filter;
}

// The filter is kept and the previous one returned, as documented. Linux
// delivers a fault as a signal, not as a structured exception: the layer
// has no dispatcher that would call the filter, and a fault ends the
// process by its signal.
extern "C" LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    return __atomic_exchange_n(&top_level_filter, lpTopLevelExceptionFilter, __ATOMIC_SEQ_CST);
}
