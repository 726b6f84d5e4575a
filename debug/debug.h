// Debug channels: the log statement, the routines it calls and the four
// debug services behind them. Diagnostics go to the standard error stream,
// one line each, switched per channel and class by VOPADEBUG.
#pragma once

#include <windows.h>

#include <stdarg.h>

struct debug_channel {
    unsigned char flags; // bit n: class n enabled; 0x80: not yet set from the settings
    char name[15];
};
static_assert(sizeof(debug_channel) == 16, "debug_channel is 16 bytes");

enum __vopa_debug_class {
    __VOPA_DBCL_FIXME = 0,
    __VOPA_DBCL_ERR = 1,
    __VOPA_DBCL_WARN = 2,
    __VOPA_DBCL_TRACE = 3,
};

extern debug_channel __vopa_dbch_dorix;
extern debug_channel __vopa_dbch_timestamp;
extern debug_channel __vopa_dbch_pid;

// The four services, bound at their first call to ntdll's exports of the
// same names where the platform has them, else to the built-in forms.
unsigned char __vopa_dbg_get_channel_flags(debug_channel *channel);
int __vopa_dbg_header(int cls, debug_channel *channel, const char *function);
int __vopa_dbg_output(const char *text);
const char *__vopa_dbg_strdup(const char *text);

int vopa_dbg_log(int cls, debug_channel *channel, const char *function, const char *format, ...);
int vopa_dbg_vprintf(const char *format, va_list args);
const char *vopa_dbg_sprintf(const char *format, ...);
const char *vopa_dbgstr_wn(const WCHAR *str);

// The log statement: one byte test, and only when the class is on are the
// arguments evaluated and the line formatted.
#define VOPA_DBG_LOG(cls, channel, ...) VOPA_DBG_LOG_AS(cls, channel, __func__, __VA_ARGS__)
// The same for a helper that speaks for its caller: the header names the
// function given.
#define VOPA_DBG_LOG_AS(cls, channel, function, ...)                                               \
    do {                                                                                           \
        if ((channel).flags & (1 << (cls)))                                                        \
            vopa_dbg_log((cls), &(channel), (function), __VA_ARGS__);                              \
    } while (0)

#define FIXME(...) VOPA_DBG_LOG(__VOPA_DBCL_FIXME, __vopa_dbch_dorix, __VA_ARGS__)
#define ERR(...) VOPA_DBG_LOG(__VOPA_DBCL_ERR, __vopa_dbch_dorix, __VA_ARGS__)
#define ERR_AS(function, ...)                                                                      \
    VOPA_DBG_LOG_AS(__VOPA_DBCL_ERR, __vopa_dbch_dorix, function, __VA_ARGS__)
#define WARN(...) VOPA_DBG_LOG(__VOPA_DBCL_WARN, __vopa_dbch_dorix, __VA_ARGS__)
#define TRACE(...) VOPA_DBG_LOG(__VOPA_DBCL_TRACE, __vopa_dbch_dorix, __VA_ARGS__)
