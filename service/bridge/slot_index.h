/* SPDX-License-Identifier: MIT */
// A fixed index from keys to the positions of a pool: open addressing with
// linear probing over twice as many slots as the pool has places, and
// deletion by backward shift, so that no tombstone ever lengthens a probe.
// The keys live in the pool; the index keeps positions and asks the caller
// whether the key at a position is the one looked for.  No allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon_bridge {

// FNV-1a over bytes, mixed into an earlier hash.
inline uint32_t hash_bytes(const void* p, size_t n, uint32_t h = 2166136261u)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

template <size_t Places> class slot_index {
public:
    static constexpr size_t slots = [] {
        size_t s = 1;
        while (s < 2 * Places)
            s <<= 1;
        return s;
    }();
    static_assert(Places < UINT16_MAX, "positions fit 16 bits");

    slot_index() { clear(); }

    void clear()
    {
        for (uint16_t& s : slot_)
            s = empty;
    }

    // The position whose key matches (is_key(position) true), or -1.
    template <typename IsKey> int find(uint32_t hash, IsKey is_key) const
    {
        for (size_t at = hash & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (slot_[at] == empty)
                return -1;
            if (is_key(slot_[at]))
                return slot_[at];
        }
    }

    // Position pos, of that hash, into the index (its key is not in it yet).
    void insert(uint32_t hash, size_t pos)
    {
        size_t at = hash & (slots - 1);
        while (slot_[at] != empty)
            at = (at + 1) & (slots - 1);
        slot_[at] = static_cast<uint16_t>(pos);
    }

    // Position pos, of that hash, out of the index; hash_of(position) gives
    // the hash of another position's key, to move it back where it belongs.
    template <typename HashOf> void erase(uint32_t hash, size_t pos, HashOf hash_of)
    {
        size_t at = hash & (slots - 1);
        while (slot_[at] != pos) {
            if (slot_[at] == empty)
                return;
            at = (at + 1) & (slots - 1);
        }
        slot_[at] = empty;
        // Backward shift: each later position of the run that may live in
        // the freed slot moves into it.
        for (size_t next = (at + 1) & (slots - 1); slot_[next] != empty; next = (next + 1) & (slots - 1)) {
            size_t home = hash_of(slot_[next]) & (slots - 1);
            // The entry at next stays when its home lies cyclically in (at, next].
            bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
            if (stays)
                continue;
            slot_[at] = slot_[next];
            slot_[next] = empty;
            at = next;
        }
    }

private:
    static constexpr uint16_t empty = UINT16_MAX;
    uint16_t slot_[slots];
};

} // namespace xpon_bridge
