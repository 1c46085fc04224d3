// SPDX-License-Identifier: MIT
// Time per request: the library's transports beside the hand-written ones
// (bare_transport.cpp), through the same in-process stand-in.
#include <benchmark/benchmark.h>

#include "bare_transport.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

namespace {

void BM_igmp_get_val(benchmark::State& state)
{
    igmp_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(igmp_get_val(IGMP_CMD_GET_ROBUST, 1));
}
BENCHMARK(BM_igmp_get_val);

void BM_bare_ioctl_get(benchmark::State& state)
{
    igmp_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_get_val(IGMP_CMD_GET_ROBUST, 1));
}
BENCHMARK(BM_bare_ioctl_get);

void BM_igmp_set_val(benchmark::State& state)
{
    igmp_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(igmp_set_val(IGMP_CMD_SET_ROBUST, 1, 2));
}
BENCHMARK(BM_igmp_set_val);

void BM_bare_ioctl_set(benchmark::State& state)
{
    igmp_init();
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_set_val(IGMP_CMD_SET_ROBUST, 1, 2));
}
BENCHMARK(BM_bare_ioctl_set);

} // namespace
