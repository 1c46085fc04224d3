// SPDX-License-Identifier: MIT
// The bridge agent's parser on any frame: the first byte chooses the tag
// that the tap reports out of band (0: none), the rest is the frame.  A good
// report's records are walked to the end: exactly the number the header
// claims, each inside the frame, and what every record means is asked; the
// report rebuilt from some of its records is a good report again.  A good
// query's fields are within what their codes can say: its version, a QRV of
// 3 bits and only in the newest version, its group zero or multicast, its
// max response time and interval within the exponential codes' reach; a
// query built of its fields reads back as the same fields (the time codes
// give back what they read).  A good MLD message is from a link-local
// address, or a report or done from ::.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int aux = data[0] ? data[0] * 16 : -1;
    // The frame in a buffer of its own size, so that a read past it is seen.
    uint8_t* frame = static_cast<uint8_t*>(malloc(size - 1 ? size - 1 : 1));
    for (size_t i = 1; i < size; i++)
        frame[i - 1] = data[i];
    xpon_bridge::frame f = xpon_bridge::parse_frame(frame, size - 1, aux);
    if (f.drop != xpon_bridge::fault::none && f.kind == xpon_bridge::message::other) {
        fprintf(stderr, "a fault on a frame that is not a membership message\n");
        abort();
    }
    if (f.kind == xpon_bridge::message::query && f.drop == xpon_bridge::fault::none) {
        const uint8_t newest = f.ipv6 ? 2 : 3;
        static const uint8_t zero[16] = {};
        bool group_ok = memcmp(f.group, zero, 16) == 0 || (f.ipv6 ? f.group[0] == 0xff : (f.group[0] & 0xf0) == 0xe0);
        if (f.version < 1 || f.version > newest || f.qrv > 7 || (f.qrv && f.version != newest) ||
            (f.qqi && f.version != newest) || f.qqi > 31744 || !group_ok ||
            f.max_resp_ms > (f.ipv6 ? 8387584u : 3174400u)) {
            fprintf(stderr, "query: version %u, QRV %u, max response %u ms, interval %u s\n", f.version, f.qrv,
                    f.max_resp_ms, f.qqi);
            abort();
        }
        // IGMPv1's and IGMPv2's tenths beyond 25.5 s cannot be read back as
        // they were (their response is 0 or in whole tenths).
        xpon_bridge::query_fields q = {};
        q.ipv6 = f.ipv6;
        q.version = f.version;
        memcpy(q.group, f.group, 16);
        memcpy(q.source, f.source, 16);
        q.max_resp_ms = f.max_resp_ms;
        q.qrv = f.qrv;
        q.qqi_s = f.qqi;
        uint8_t out[128];
        size_t len = xpon_bridge::build_query(out, f.src_mac, q);
        xpon_bridge::frame g = xpon_bridge::parse_frame(out, len, -1);
        if (g.kind != xpon_bridge::message::query || g.drop != xpon_bridge::fault::none || g.version != f.version ||
            g.qrv != f.qrv || g.qqi != f.qqi || g.max_resp_ms != f.max_resp_ms ||
            (f.version != 1 || f.ipv6 ? memcmp(g.group, f.group, 16) != 0 : false)) {
            fprintf(stderr, "query read back: version %u, QRV %u, max response %u ms, interval %u s\n", g.version,
                    g.qrv, g.max_resp_ms, g.qqi);
            abort();
        }
    }
    if (f.ipv6 && f.kind != xpon_bridge::message::other && f.drop == xpon_bridge::fault::none) {
        static const uint8_t zero[16] = {};
        bool link_local = f.source[0] == 0xfe && (f.source[1] & 0xc0) == 0x80;
        if (!link_local && (f.kind == xpon_bridge::message::query || memcmp(f.source, zero, 16) != 0)) {
            fprintf(stderr, "an MLD message from off the link\n");
            abort();
        }
    }
    xpon_bridge::record_cursor off;
    size_t n = 0;
    xpon_bridge::group_record r;
    while (xpon_bridge::next_record(f, off, &r)) {
        uint8_t s[16];
        for (uint16_t i = 0; i < r.n_sources; i++)
            xpon_bridge::record_source(f, r, i, s);
        (void)xpon_bridge::meaning_of(r);
        (void)xpon_bridge::is_link_local_group(r.group, f.ipv6);
        if (r.sources < f.records || off.offset > f.records_len) {
            fprintf(stderr, "a record outside the frame\n");
            abort();
        }
        n++;
    }
    if (f.drop == xpon_bridge::fault::none && n != f.n_records) {
        fprintf(stderr, "%zu records walked, %u claimed\n", n, f.n_records);
        abort();
    }
    // A report rebuilt from every other record parses as good again, with
    // as many records as were kept.
    if (f.drop == xpon_bridge::fault::none && n) {
        static uint8_t keep[8192], out[70000];
        size_t kept = 0;
        for (size_t i = 0; i < n && i < sizeof keep * 8; i++) {
            bool k = (i + data[0]) % 2 == 0;
            keep[i / 8] = static_cast<uint8_t>(k ? keep[i / 8] | 1u << (i % 8) : keep[i / 8] & ~(1u << (i % 8)));
            kept += k;
        }
        size_t len = xpon_bridge::rebuild_report(frame, f, keep, out, sizeof out);
        if (n <= sizeof keep * 8 && len) {
            xpon_bridge::frame g = xpon_bridge::parse_frame(out, len, aux);
            if (g.drop != xpon_bridge::fault::none || g.n_records != kept) {
                fprintf(stderr, "rebuilt report: %s, %u records of %zu\n", xpon_bridge::fault_name(g.drop),
                        g.n_records, kept);
                abort();
            }
        }
    }
    free(frame);
    return 0;
}
