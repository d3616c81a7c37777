#pragma once
// GPIO ports A to F (APB aperture): data masked by address bits 9:2, direction,
// alternate function and port control, digital enable, lock and commit with the
// TM4C key, edge / both-edge / level detection with raw and masked status,
// write-1-to-clear, and the port's interrupt line.
#include <array>
#include <cstdint>
#include <string>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class GpioPort : public Peripheral {
 public:
  // letter 'A'..'F'; base as in the datasheet (A 0x40004000, B 0x40005000,
  // C 0x40006000, D 0x40007000, E 0x40024000, F 0x40025000); gate bit = port index.
  GpioPort(char letter, Scheduler& scheduler, IrqLine irq);

  static std::uint32_t base_of(char letter);

  std::string_view name() const override;
  std::uint32_t base() const override;
  std::uint32_t size() const override { return 0x1000; }
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;
  bool gated(ClockGate& gate) const override;

  // The outside world: the level something outside drives onto `pin` (used
  // while the pin is an input). Undriven pins read low (no pull resistors modelled
  // unless PUR/PDR are set).
  void drive_input(unsigned pin, bool level);
  // A peripheral's output for `pin` (UART TX); it reaches the pin while the
  // pin's AFSEL bit is set and its PCTL field selects that peripheral.
  void set_alternate_output(unsigned pin, bool level);
  // The level on the pin now: the data register for a GPIO output, the
  // alternate-function output when AFSEL is set, else the driven input.
  bool pin_level(unsigned pin) const;
  // Called each time the pin's level changes.
  void on_pin_change(unsigned pin, LevelListener listener);

 private:
  // State: the model's own members (the interface above is what the board uses).
};

}  // namespace sonvel::sim
