#pragma once
// Helpers shared by the model tests: register access by offset and the clock
// set-up that the firmware performs, done directly on the system control model.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim::test {

inline std::uint32_t rd(Peripheral& p, std::uint32_t offset) {
  std::uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(p.read(offset, 4, value), Access::Ok) << p.name() << " read at 0x" << std::hex << offset;
  return value;
}

inline void wr(Peripheral& p, std::uint32_t offset, std::uint32_t value) {
  EXPECT_EQ(p.write(offset, 4, value), Access::Ok) << p.name() << " write at 0x" << std::hex << offset;
}

// What a clocked model's test starts from: the scheduler at time 0, the
// system control block out of reset (16 MHz from PIOSC) and a recorder of the
// model's interrupt line, each change of level with the time it came.
struct ClockedModelTest : ::testing::Test {
  Scheduler scheduler;
  SystemControl sysctl{scheduler, {}};
  std::vector<std::pair<Picos, bool>> irq;

  IrqLine irq_recorder() {
    return [this](bool level) { irq.emplace_back(scheduler.now(), level); };
  }
  void at(Picos t) { scheduler.advance_to(t); }
  void advance(Picos dt) { scheduler.advance_to(scheduler.now() + dt); }
};

// RCC values of the clock set-up for 50 MHz from the 16 MHz crystal: main
// oscillator on; XTAL 16 MHz (0x15) with OSCSRC main; PLL powered with
// SYSDIV 3 and USESYSDIV while still bypassed; then BYPASS cleared.
inline constexpr std::uint32_t kRccMoscOn = 0x078E3AD0;
inline constexpr std::uint32_t kRccXtal16Main = 0x078E3D40;
inline constexpr std::uint32_t kRccPllSysdiv4Bypassed = 0x01CE1D40;
inline constexpr std::uint32_t kRcc50MHz = 0x01CE1540;

// Runs the set-up with generous waits; the system clock is 50 MHz afterwards.
inline void clock_to_50mhz(Scheduler& scheduler, SystemControl& sysctl) {
  wr(sysctl, 0x060, kRccMoscOn);
  scheduler.advance_to(scheduler.now() + 2 * kPicosPerMilli);
  wr(sysctl, 0x060, kRccXtal16Main);
  wr(sysctl, 0x060, kRccPllSysdiv4Bypassed);
  scheduler.advance_to(scheduler.now() + 1 * kPicosPerMilli);
  wr(sysctl, 0x060, kRcc50MHz);
  ASSERT_EQ(sysctl.sysclk_hz(), 50'000'000u);
}

}  // namespace sonvel::sim::test
