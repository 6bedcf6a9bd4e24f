// Blocks per second between two links over an unpaced cable, by block size: the cost of the
// procedure itself (acknowledgement turn-arounds, polling) rather than of the line.
#include <benchmark/benchmark.h>

#include <future>

#include "fixtures/Cable.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

void TransferOverCable(benchmark::State& state) {
  const int32_t blockSize = static_cast<int32_t>(state.range(0));
  constexpr int32_t kSender = 1, kReceiver = 2;
  qencom::testing::Cable cable(kSender, kReceiver);
  const auto block = qencom::testing::PatternBlock(blockSize);
  std::promise<void> opened;
  auto receiver = std::async(std::launch::async, [&] {
    QenOpen(kReceiver, 115200, blockSize, 0);
    opened.set_value();
    std::vector<uint8_t> buffer(blockSize);
    while (QenRecv(kReceiver, buffer.data()) == QEN_OK) {
    }
    QenPortClose(kReceiver);
  });
  opened.get_future().wait();
  QenOpen(kSender, 115200, blockSize, 0);
  for (auto _ : state)
    if (QenSend(kSender, block.data()) != QEN_OK) state.SkipWithError("send failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
  QenAbort(kSender, 1);
  QenClose(kSender);
  QenGetPutAbort(kReceiver, 1);
  receiver.get();
}
BENCHMARK(TransferOverCable)->Arg(128)->Arg(1024)->Arg(4096)->UseRealTime();

}  // namespace
