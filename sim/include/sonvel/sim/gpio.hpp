#pragma once
// GPIO ports A to F (APB aperture): data masked by address bits 9:2, direction,
// alternate function and port control, digital enable, lock and commit with the
// TM4C key, edge / both-edge / level detection with raw and masked status,
// write-1-to-clear, and the port's interrupt line.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
  // Called each time the pin's level changes. Listeners accumulate.
  void on_pin_change(unsigned pin, LevelListener listener);

  // Names the GPIOPCTL function whose output set_alternate_output() carries on
  // `pin` (UART1 TX on PB1 is function 1). Until it is called, any function
  // selected with AFSEL set lets the alternate output through.
  void route_alternate(unsigned pin, unsigned pctl_function);

  char letter() const { return letter_; }

 private:
  void write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes_mask);
  std::uint32_t read_register(std::uint32_t reg) const;
  // Pins whose alternate output reaches the pad now.
  std::uint8_t alternate_driven() const;
  // The level of every pin, from the pad configuration and the outside world.
  std::uint8_t compute_levels() const;
  // Re-evaluates the pins after any change: listeners, edge and level detection, the IRQ line.
  void settle();
  void update_irq();

  char letter_;
  unsigned index_;
  Scheduler& scheduler_;
  IrqOutput irq_;

  std::uint8_t data_ = 0;
  std::uint8_t dir_ = 0;
  std::uint8_t is_ = 0;
  std::uint8_t ibe_ = 0;
  std::uint8_t iev_ = 0;
  std::uint8_t im_ = 0;
  std::uint8_t ris_ = 0;
  std::uint8_t afsel_ = 0;
  std::uint8_t dr2r_ = 0xFF;
  std::uint8_t dr4r_ = 0;
  std::uint8_t dr8r_ = 0;
  std::uint8_t odr_ = 0;
  std::uint8_t pur_ = 0;
  std::uint8_t pdr_ = 0;
  std::uint8_t slr_ = 0;
  std::uint8_t den_ = 0;
  bool locked_ = true;
  std::uint8_t cr_ = 0xFF;
  std::uint8_t protected_pins_ = 0;  // pins whose AFSEL/PUR/PDR/DEN need the commit
  std::uint8_t amsel_ = 0;
  std::uint32_t pctl_ = 0;
  std::uint8_t adcctl_ = 0;
  std::uint8_t dmactl_ = 0;

  std::uint8_t driven_ = 0;        // pins something outside drives
  std::uint8_t driven_level_ = 0;  // and the levels it drives
  std::uint8_t alt_level_ = 0;     // alternate-function outputs
  std::uint8_t alt_present_ = 0;   // pins that have a peripheral output at all
  std::array<int, 8> alt_function_{};  // -1: any PCTL function
  std::uint8_t levels_ = 0;        // pin levels after the last settle()
  std::uint8_t input_ = 0;         // digital input value (levels of pins with DEN set)
  std::array<std::vector<LevelListener>, 8> listeners_;
};

}  // namespace sonvel::sim
