// One session report record written and read back through BuffManage, against the floor of
// the same job: copying the record's bytes into a buffer and out again (header and data each
// way), with no lock and no ring arithmetic. Sizes: an identify answer (73 + 64 bytes) and an
// upgrade block answer (73 + 1024 bytes).
//
//   hs_fifo_bench --benchmark_counters_tabular=true

#include "buffmanage.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

constexpr int kReportHeaderBytes = 73;

void BM_BuffManageRecord(benchmark::State &state)
{
    const int len = kReportHeaderBytes + static_cast<int>(state.range(0));
    BuffManage *bm = BuffManage::get_instance();
    BuffHandle *h = bm->open("bench");
    std::vector<char> rec(static_cast<size_t>(len), 'r');
    std::vector<char> out(static_cast<size_t>(len));
    for (auto _ : state) {
        bm->buff_write(h, rec.data(), len);
        benchmark::DoNotOptimize(bm->buff_read(h, out.data(), len, 0));
    }
    state.SetBytesProcessed(state.iterations() * len);
    BuffManage::destroy_instance();
}

void BM_PlainCopies(benchmark::State &state)
{
    const int len = kReportHeaderBytes + static_cast<int>(state.range(0));
    std::vector<char> rec(static_cast<size_t>(len), 'r');
    std::vector<char> store(BuffManage::kFifoCapacityBytes);
    std::vector<char> out(static_cast<size_t>(len));
    const uint32_t header[2] = {0, static_cast<uint32_t>(len)};
    for (auto _ : state) {
        std::memcpy(store.data(), header, sizeof header);
        std::memcpy(store.data() + sizeof header, rec.data(), rec.size());
        uint32_t got[2];
        std::memcpy(got, store.data(), sizeof got);
        std::memcpy(out.data(), store.data() + sizeof header, got[1]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * len);
}

} // namespace

BENCHMARK(BM_BuffManageRecord)->Arg(64)->Arg(1024);
BENCHMARK(BM_PlainCopies)->Arg(64)->Arg(1024);
BENCHMARK_MAIN();
