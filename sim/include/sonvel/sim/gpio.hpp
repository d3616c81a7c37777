#pragma once
// GPIO ports A to F: data masked by address bits 9:2, direction, alternate
// function and port control, digital enable, lock and commit with the TM4C
// key, edge / both-edge / level detection with raw and masked status,
// write-1-to-clear, and the port's interrupt line. The same registers answer
// at the port's APB and AHB apertures; the bus picks the one GPIOHBCTL selects.
//
// Pin functions: a peripheral's output (UART TX) reaches the pad only while
// the pin's GPIOAFSEL bit is set, its GPIOPCTL field selects that function and
// its GPIODEN bit is set; a peripheral's input (UART RX) sees the pad under the
// same condition and an idle high level otherwise.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sonvel/sim/registers.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class GpioPort : public RegisterModel, public EventTarget {
 public:
  // What drives a pin from outside at a time (arg: the pin, and the level in bit 8).
  enum Event : unsigned { kDriveInput, kReleaseInput };
  void on_event(unsigned what, std::uint64_t arg) override {
    if (what == kDriveInput) drive_input(arg & 0xFF, (arg >> 8) & 1);
    else release_input(arg & 0xFF);
  }
  std::string event_target_name() const override { return std::string(name()); }
  bool event_valid(unsigned what, std::uint64_t arg) const override {
    return (what == kDriveInput || what == kReleaseInput) && (arg & ~std::uint64_t{0x1FF}) == 0 && (arg & 0xFF) < 8;
  }
  // letter 'A'..'F'; windows, gate and interrupt from the chip table.
  GpioPort(char letter, IrqLine irq);

  static unsigned index_of(char letter);  // throws std::invalid_argument outside A-F

  void reset() override;
  void save_state(StateWriter& out) const override;
  void load_state(StateReader& in) override;

  // The outside world: the level something outside drives onto `pin` (used
  // while the pin is an input). An undriven pin takes its pull resistor's
  // level, else reads low.
  void drive_input(unsigned pin, bool level);
  // The outside stops driving `pin` (a button let go): it floats to its pull.
  void release_input(unsigned pin);
  // A peripheral's output for `pin` under GPIOPCTL function `function`.
  void set_alternate_output(unsigned pin, unsigned function, bool level);
  // A peripheral's input on `pin` under `function`: called with the level it
  // sees whenever that changes (at once with the present level).
  void on_alternate_input(unsigned pin, unsigned function, LevelListener listener);
  // The level on the pin now: the data register for a GPIO output, the
  // selected alternate-function output, else the driven input or pull.
  bool pin_level(unsigned pin) const;
  // Called each time the pin's level changes. Listeners accumulate.
  void on_pin_change(unsigned pin, LevelListener listener);

  char letter() const { return letter_; }

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  bool steady_value(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;

  std::uint8_t reg8(unsigned slot) const { return static_cast<std::uint8_t>(stored(slot)); }
  unsigned pctl_function(unsigned pin) const;
  // Pins whose alternate output reaches the pad now.
  std::uint8_t alternate_driven() const;
  std::uint8_t alternate_level() const;
  // The level of every pin, from the pad configuration and the outside world.
  std::uint8_t compute_levels() const;
  // Re-evaluates the pins after any change: listeners, edge and level detection, the IRQ line.
  void settle();
  void update_irq();

  struct AlternateInput {
    unsigned pin;
    unsigned function;
    LevelListener listener;
    bool level;
  };

  char letter_;
  IrqOutput irq_;
  std::uint8_t protected_pins_ = 0;  // pins whose AFSEL/PUR/PDR/DEN need the commit

  std::uint8_t ris_ = 0;
  std::uint8_t driven_ = 0;        // pins something outside drives
  std::uint8_t driven_level_ = 0;  // and the levels it drives
  std::array<std::uint16_t, 8> alt_present_{};  // per pin: functions with a peripheral output
  std::array<std::uint16_t, 8> alt_level_{};    // and their levels
  std::uint8_t levels_ = 0;        // pin levels after the last settle()
  std::uint8_t input_ = 0;         // digital input value (levels of pins with DEN set)
  std::array<std::vector<LevelListener>, 8> listeners_;
  std::vector<AlternateInput> alt_inputs_;
};

}  // namespace sonvel::sim
