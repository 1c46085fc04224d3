// SPDX-License-Identifier: MIT
// The active group list of 255 forwarding entries against the in-process
// stand-in, beside the 256 bare ioctls (one count, 255 entry reads) that it
// cannot do without, and the uptime read that each entry adds.  The first
// two are also reported per entry.
#include <benchmark/benchmark.h>

#include "bare_transport.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

namespace {

constexpr int entries = 255;

// 255 distinct entries in the stand-in's forwarding table.
void fill_table()
{
    igmp_clear_fwdentry();
    const uint8_t group[16] = {239, 1, 2, 3};
    const uint8_t source[16] = {10, 0, 0, 1};
    for (int i = 0; i < entries; i++)
        igmp_add_fwdentry(static_cast<uint32_t>(i), 0, 100, group, source);
}

void per_entry(benchmark::State& state)
{
    state.counters["per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * entries,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_active_group_list_255(benchmark::State& state)
{
    fill_table();
    static igmp_active_group records[entries];
    uint8_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(igmpONUGetActiveGroupList(1, 0, 2, 0, &count, records));
        benchmark::ClobberMemory();
    }
    if (count != entries)
        state.SkipWithError("the list did not hold 255 records");
    per_entry(state);
}
BENCHMARK(BM_active_group_list_255);

void BM_bare_ioctl_256(benchmark::State& state)
{
    fill_table();
    igmp_fwd_entry e;
    for (auto _ : state) {
        int n = bare_get_val(IGMP_CMD_FWD_CNT, 0);
        for (int i = 0; i < n; i++)
            benchmark::DoNotOptimize(bare_set_val(IGMP_CMD_GET_FWD, i, reinterpret_cast<intptr_t>(&e)));
        benchmark::ClobberMemory();
    }
    per_entry(state);
}
BENCHMARK(BM_bare_ioctl_256);

// One uptime read (open, one line, close), which every entry of the list adds.
void BM_read_uptime(benchmark::State& state)
{
    uint32_t seconds = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(read_uptime(&seconds));
}
BENCHMARK(BM_read_uptime);

} // namespace
