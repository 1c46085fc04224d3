/* SPDX-License-Identifier: MIT */
// The service's log: one line per event, prefixed with the program's name.
#pragma once

namespace standin::log {

// -v: every request is logged, not only joins, leaves and faults.
extern bool verbose;

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace standin::log
