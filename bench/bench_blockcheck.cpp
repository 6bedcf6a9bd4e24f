// Block checks over a full 4096-byte block: the table-driven CRC against a bit-at-a-time
// reference, and the XOR check. Compare the rates within one run.
#include <benchmark/benchmark.h>

#include <vector>

#include "fixtures/RemoteStation.h"
#include "protocol/BlockCheck.h"

namespace {

const std::vector<uint8_t> kBlock = qencom::testing::PatternBlock(4096, 7);

void TableCrc(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qencom::Crc16(kBlock.data(), static_cast<int32_t>(kBlock.size()), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock.size()));
}
BENCHMARK(TableCrc);

void BitwiseCrcReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qencom::testing::Crc16(kBlock, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock.size()));
}
BENCHMARK(BitwiseCrcReference);

void XorBlockCheck(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qencom::Bcc(kBlock.data(), static_cast<int32_t>(kBlock.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock.size()));
}
BENCHMARK(XorBlockCheck);

}  // namespace
