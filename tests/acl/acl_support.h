/* SPDX-License-Identifier: MIT */
// Rows, addresses and module blocks for the access-control tests.
#pragma once

#include <string.h>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "channel_fixture.h"
#include "igmp_proto.h"

namespace xpon_test {

// The given leading bytes, then zeros.
inline Addr addr(std::initializer_list<uint8_t> lead)
{
    Addr a{};
    size_t i = 0;
    for (uint8_t b : lead)
        a[i++] = b;
    return a;
}

// Twelve prefix bytes followed by a four-byte tail.
inline Addr addr(std::initializer_list<uint8_t> prefix, std::initializer_list<uint8_t> tail)
{
    Addr a{};
    size_t i = 0;
    for (uint8_t b : prefix)
        a[i++] = b;
    i = 12;
    for (uint8_t b : tail)
        a[i++] = b;
    return a;
}

inline Addr to_addr(const uint8_t* p)
{
    Addr a;
    memcpy(a.data(), p, a.size());
    return a;
}

inline void put(uint8_t* field, const Addr& a) { memcpy(field, a.data(), a.size()); }

inline std::vector<uint8_t> bytes_of(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return {b, b + n};
}

inline std::vector<uint8_t> row_bytes(const igmp_ctrl_row& r) { return bytes_of(&r, sizeof r); }

// A row whose every byte is `fill`.
inline igmp_ctrl_row filled_row(uint8_t fill)
{
    igmp_ctrl_row r;
    memset(&r, fill, sizeof r);
    return r;
}

// A base row with distinct values in every field; bytes 0, 1, 58 and 59
// carry markers that the library must neither send nor overwrite.
inline igmp_ctrl_row sample_row(uint16_t key)
{
    igmp_ctrl_row r = filled_row(0xA5);
    r.row_part = 0;
    r.row_key = key;
    r.attr_a = 0x8102;
    r.attr_b = 0x0304;
    r.attr_c = 0xF00D;
    put(r.src_addr, addr({192, 0, 2, 1}));
    put(r.dst_start, addr({233, 252, 0, 1}));
    put(r.dst_end, addr({233, 252, 0, 9}));
    r.imputed_bw = 0x89ABCDEF;
    r.preview_length = 30;
    r.preview_repeat_time = 60;
    r.preview_repeat_count = 3;
    r.preview_reset_time = 0x8078;
    return r;
}

// The module's stored entries of a port.
inline igmp_model_port& model_port(int port) { return sti::model().port[port - IGMP_MODEL_FIRST_PORT]; }

// Puts entries straight into the module: keys first_key, first_key + 1, ...
inline void store_dyn(int port, int n, uint32_t first_key = 1)
{
    igmp_model_port& p = model_port(port);
    for (int i = 0; i < n; i++) {
        igmp_dyn_entry e{};
        e.row_key = first_key + i;
        e.attr_a = 0x10000 + i;
        e.imputed_bw = 1000 + i;
        e.src_addr[0] = 10;
        e.src_addr[3] = static_cast<uint8_t>(i);
        e.preview_length = static_cast<uint16_t>(7 + i);
        p.dyn[p.n_dyn++] = e;
    }
}

inline void store_sta(int port, int n, uint32_t first_key = 1)
{
    igmp_model_port& p = model_port(port);
    for (int i = 0; i < n; i++) {
        igmp_sta_entry e{};
        e.row_key = first_key + i;
        e.attr_b = 0x20000 + i;
        e.imputed_bw = 2000 + i;
        e.dst_start[0] = 239;
        e.dst_start[3] = static_cast<uint8_t>(i);
        p.sta[p.n_sta++] = e;
    }
}

// The expected module entry for a row: words zero-extended, bytes as given.
inline igmp_dyn_entry entry_of(const igmp_ctrl_row& r)
{
    igmp_dyn_entry e;
    memset(&e, 0, sizeof e);
    e.row_key = r.row_key;
    e.attr_a = r.attr_a;
    e.attr_b = r.attr_b;
    e.attr_c = r.attr_c;
    e.imputed_bw = r.imputed_bw;
    memcpy(e.src_addr, r.src_addr, 16);
    memcpy(e.dst_start, r.dst_start, 16);
    memcpy(e.dst_end, r.dst_end, 16);
    e.preview_length = r.preview_length;
    e.preview_repeat_time = r.preview_repeat_time;
    e.preview_repeat_count = r.preview_repeat_count;
    e.preview_reset_time = r.preview_reset_time;
    return e;
}

// Native-order 32-bit word at an offset of a byte block.
inline uint32_t word_at(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

inline void put_word(std::vector<uint8_t>& b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

inline void put_half(std::vector<uint8_t>& b, size_t off, uint16_t v) { memcpy(b.data() + off, &v, 2); }

// The position word of every entry read of this command that reached the model.
inline std::vector<int32_t> read_positions(int command)
{
    std::vector<int32_t> out;
    for (const auto& r : sti::requests())
        if (r.req.command == command && r.block.size() >= 4)
            out.push_back(static_cast<int32_t>(word_at(r.block, 0)));
    return out;
}

} // namespace xpon_test
