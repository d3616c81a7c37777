#pragma once
// 16/32-bit general-purpose timers (Timer0 at 0x40030000 ... Timer5): at least
// the 32-bit concatenated mode in one-shot and periodic down-counting, load on
// write, reload after zero, the timeout raw and masked status, write-1-to-clear
// and the timer A interrupt line. GPTMTAV/GPTMTAR read the count at this moment.
#include <cstdint>
#include <string>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class GpTimer : public Peripheral {
 public:
  // index 0..5; base 0x40030000 + index * 0x1000; gate RCGCTIMER bit index.
  GpTimer(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine timer_a_irq);

  std::string_view name() const override;
  std::uint32_t base() const override;
  std::uint32_t size() const override { return 0x1000; }
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;
  bool gated(ClockGate& gate) const override;

 private:
  // State: the model's own members (the interface above is what the board uses).
};

}  // namespace sonvel::sim
