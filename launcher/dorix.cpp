// dorix (being written)
#include <windows.h>
#include <shellapi.h>

#include "debug/debug.h"

int wmain(int, WCHAR **, WCHAR **) { ExitProcess(0); }
