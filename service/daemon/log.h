/* SPDX-License-Identifier: MIT */
// The service's log: one line per event.  Lines go to standard error (the
// default), to a file (appended, each line with its local time), or to
// syslog; SIGHUP reopens the file, so that it can be rotated.
#pragma once

#include <stdint.h>

#include "text.h"

namespace xpond::log {

// -v: every request is logged, not only joins, leaves and faults.
extern bool verbose;

// Appends to path from now on: false with error when it cannot be opened.
// Its folder is opened once, here: reopen opens the file's name in it.
bool to_file(const char* path, message* error);
// Sends every line to syslog (facility daemon) from now on.
void to_syslog();

// Keeps a copy of every line from now on, until release: then the copies
// are written to fd (none when fd is -1) and no more are kept.  So the
// caller of a service that logs elsewhere sees why it did not start.
void hold();
void release(int fd);

// The log file's descriptor, or -1 when there is none.
int file_descriptor();

enum class reopened { file, nothing_to_reopen, failed };
// Opens the log file again under its name, in the folder that to_file
// opened (wherever it has been moved since): the old descriptor number keeps
// pointing at the log.  On failure the old file stays, error says why.
reopened reopen(message* error);

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lines of one kind from one source (a client's bad frames, say): at most
// burst lines in each window of window_seconds, the others counted.  Their
// number is logged before the next line that passes and by flush:
// "pid 42: 990 similar messages suppressed (bad frame)".
struct rate_limit {
    uint32_t window_start = 0;
    unsigned lines = 0;
    unsigned suppressed = 0;
};
inline constexpr unsigned burst = 20;
inline constexpr uint32_t window_seconds = 10;

// line() under r; who names the source and kind the lines in the count.
void limited(rate_limit* r, const char* who, const char* kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Logs the count of what r suppressed, if any, and starts it afresh.
void flush(rate_limit* r, const char* who, const char* kind);

// The symbolic name of an errno value ("EINVAL"), or "errno N".
const char* errno_name(int err);

} // namespace xpond::log
