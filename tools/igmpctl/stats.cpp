// SPDX-License-Identifier: MIT
// -s: the statistics of a show command, as iproute2's -s adds them: what
// the service counts beside the module (its requests and clients, and the
// bridge agent's drops and refusals by reason and port), read from the
// service's stats answer, with the counters' names as the service gives
// them.  The module's own counters are settings of the port (port show).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "igmpctl.h"

#ifdef IGMPCTL_SERVICE
#include "json_writer.h"
#include "wire.h"

namespace igmpctl {
namespace {

namespace wire = xpond::wire;

wire::stats_answer answer;

// The service's stats answer: false (said) when no service answers.
bool fetch()
{
    char path[108], why[160];
    if (!wire::socket_path(path, sizeof path, false, why, sizeof why)) {
        say("statistics: %s ($%s names the service's socket)", why, wire::socket_env);
        return false;
    }
    const char* what = "";
    int fd = wire::connect_service(path, &what);
    if (fd < 0) {
        call_errno = -fd;
        return request_failed("failed", "statistics: %s at %s (the service counts them; $%s names its socket)",
                              what, path, wire::socket_env);
    }
    int rc = wire::ask_stats(fd, &answer);
    close(fd);
    call_errno = -rc;
    return rc == 0 || request_failed("failed", "statistics: the answer of the service at %s", path);
}

// A name as the text shows it: with '-' for '_', as the settings' names
// (and '?' for what is neither a lower-case letter nor a digit: the names
// are the service's words).
const char* text_name(const char* name)
{
    static char out[wire::counter_name];
    snprintf(out, sizeof out, "%s", name);
    for (char* p = out; *p; p++)
        if (*p == '_')
            *p = '-';
        else if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')))
            *p = '?';
    return out;
}

// A name as a JSON key: "NAME":, escaped.
void key(const char* comma, const char* name)
{
    out_printf("%s\"", comma);
    xpon::json_writer::escape(
        name, strlen(name), [](void*, const char* t, size_t n) { out_printf("%.*s", static_cast<int>(n), t); },
        nullptr);
    out_text("\":");
}

// Records of places (0: the agent's own, 1-4 the ports): JSON, an object
// each; text, a line a counter and a column a place.  first: the words
// before the counters (names and values), n_first of them.
void print(const int* places, int n, const char* const* first_names, const uint64_t* first, int n_first,
           const char* place_key)
{
    const uint32_t nc = answer.n;
    if (ctx.json) {
        const char* sep = ctx.pretty ? ",\n  " : ",";
        out_text(n > 1 || place_key ? "[" : "");
        for (int r = 0; r < n; r++) {
            out_printf("%s{", r ? sep : "");
            const char* comma = "";
            if (place_key) {
                out_printf("\"%s\":%d", place_key, places[r]);
                comma = ",";
            }
            for (int i = 0; i < n_first; i++, comma = ",")
                out_printf("%s\"%s\":%llu", comma, first_names[i], static_cast<unsigned long long>(first[i]));
            for (uint32_t i = 0; i < nc; i++, comma = ",") {
                key(comma, answer.names[i]);
                out_printf("%u", static_cast<unsigned>(answer.counts[i][places[r]]));
            }
            out_text("}");
        }
        out_text(n > 1 || place_key ? "]\n" : "\n");
        return;
    }
    int width = place_key ? 4 : 0;
    for (int i = 0; i < n_first; i++)
        width = static_cast<int>(strlen(first_names[i])) > width ? static_cast<int>(strlen(first_names[i])) : width;
    for (uint32_t i = 0; i < nc; i++)
        width = static_cast<int>(strlen(answer.names[i])) > width ? static_cast<int>(strlen(answer.names[i]))
                                                                          : width;
    width += 2;
    // A line: the name, then each place's number, in columns of 11.
    auto line = [&](const char* name, auto value) {
        out_printf("%-*s", width, name);
        for (int r = 0; r < n; r++)
            out_printf(r + 1 < n ? "%-11llu" : "%llu\n", static_cast<unsigned long long>(value(places[r])));
    };
    if (place_key)
        line(place_key, [](int place) { return place; });
    for (int i = 0; i < n_first; i++)
        line(text_name(first_names[i]), [&](int) { return first[i]; });
    for (uint32_t i = 0; i < nc; i++)
        line(text_name(answer.names[i]), [&](int place) { return answer.counts[i][place]; });
}

} // namespace

bool port_statistics(const command& c)
{
    if (!fetch())
        return false;
    int places[IGMP_MODEL_PORTS];
    int n = 0;
    for_each_port(c, [&](int port) {
        if (n < IGMP_MODEL_PORTS)
            places[n++] = port - IGMP_MODEL_FIRST_PORT + 1;
        return true;
    });
    print(places, n, nullptr, nullptr, 0, "port");
    return true;
}

bool system_statistics(const command&)
{
    if (!fetch())
        return false;
    static const char* const names[] = {"requests", "rejected_frames", "clients", "refused_clients"};
    const wire::stats_body& s = answer.stats;
    const uint64_t first[] = {s.requests, s.rejected, s.clients, s.refused};
    const int agent = 0;
    print(&agent, 1, names, first, 4, nullptr);
    return true;
}

} // namespace igmpctl

#else

namespace igmpctl {

bool port_statistics(const command&) { return refuse("-s: this igmpctl was built without the service's frames."); }
bool system_statistics(const command& c) { return port_statistics(c); }

} // namespace igmpctl

#endif
