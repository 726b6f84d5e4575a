// Process creation with what a launcher other than CreateProcessW's callers
// asks for: the shell starts an application as GIO's launcher would.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "kernel32/child.h"

namespace vopa {

struct process_naming {
    // The child's argv[0]; null: the image's Unix path, as CreateProcessW
    // gives it.
    const char *argv0 = nullptr;
    // The name of a variable that the child's environment gets with the
    // child's own pid as its value (GLib's GIO_LAUNCHED_DESKTOP_FILE_PID);
    // null: none.
    const char *pid_variable = nullptr;
    // The child's environment as it is to be, in Unix strings, in the place
    // of lpEnvironment (which is then null): a launcher that passes on this
    // process's own gives it without a round trip through the Windows form.
    const std::vector<std::string> *unix_environment = nullptr;
};

// CreateProcessW, the child named as naming says.
BOOL create_process_named(const process_naming &naming, LPCWSTR lpApplicationName,
                          LPWSTR lpCommandLine, BOOL bInheritHandles, DWORD dwCreationFlags,
                          LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                          LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);

// A program of the layer's own (GIO's helper) started as this process's
// child, outside any job, by the request as the caller prepared it (its
// error pipe and signal mask are set here): as CreateProcessW starts one,
// exec errors told and nothing left behind. The pid, or -1 with the last
// error set.
pid_t start_layer_program(spawn_request &r);

} // namespace vopa
