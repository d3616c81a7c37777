// Simulated seconds per wall second ("sim_s/s" below):
//   FirmwareDefaultRun  the firmware image on the board with the demo scene,
//                       15 simulated seconds from reset per iteration
//   UnicornComputeLoop  a bare delay loop on Unicorn with no hooks at all, its
//                       cycles counted at 50 MHz: the most any hooked run can reach
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <fstream>

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/scene.hpp"

namespace {

using namespace sonvel::sim;

constexpr double kRunSeconds = 15.0;

void FirmwareDefaultRun(benchmark::State& state) {
  const std::string path = SONVEL_FIRMWARE_ELF;
  if (!std::ifstream(path)) {
    state.SkipWithError((path + " is missing: build the firmware first (make firmware)").c_str());
    return;
  }
  const ElfImage image = ElfImage::load(path);
  BoardOptions options;
  options.scene = demo_scene();
  double simulated = 0;
  for (auto _ : state) {
    Board board(image, options);
    board.bus().report_to(nullptr);
    const StopInfo stop = board.run_for(from_s(kRunSeconds));
    if (stop.reason != StopReason::Time) {
      state.SkipWithError(("the firmware stopped: " + stop.message).c_str());
      return;
    }
    simulated += to_s(board.now());
  }
  state.counters["sim_s/s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(FirmwareDefaultRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void UnicornComputeLoop(benchmark::State& state) {
  // movw r0, #0xFFFF; movt r0, #0x00FF (16M counts); 1: subs r0, #1; bne 1b; b .
  const std::uint16_t code[] = {0xF64F, 0x70FF, 0xF2C0, 0x00FF, 0x3801, 0xD1FD, 0xE7FE};
  const std::uint64_t counts = 0x00FFFFFF;
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  uc_mem_map(uc, 0, 0x1000, UC_PROT_ALL);
  uc_mem_write(uc, 0, code, sizeof code);
  double simulated = 0;
  for (auto _ : state) {
    uc_emu_start(uc, 1, 12, 0, 0);  // ends at the `b .`
    simulated += static_cast<double>(counts * 3) / 50e6;
  }
  uc_close(uc);
  state.counters["sim_s/s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(UnicornComputeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
