#pragma once
// System control (0x400FE000): RCC/RCC2 decoded into the system clock, the
// main oscillator and PLL status with realistic start-up delays, run-mode clock
// gating (RCGCxxx) and the peripheral-ready registers (PRxxx), and the
// peripheral-present registers (PPxxx).
#include <cstdint>
#include <functional>
#include <string>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class SystemControl : public Peripheral {
 public:
  struct Options {
    bool crystal_starts = true;   // false: --fault no-crystal, MOSC never becomes valid
    std::uint32_t crystal_hz = 16'000'000;
  };
  static constexpr std::uint32_t kBase = 0x400FE000;

  SystemControl(Scheduler& scheduler, Options options);

  std::string_view name() const override { return "SYSCTL"; }
  std::uint32_t base() const override { return kBase; }
  std::uint32_t size() const override { return 0x1000; }
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;

  // The system clock that RCC/RCC2 select now (16 MHz PIOSC after reset).
  std::uint32_t sysclk_hz() const;
  // Called whenever a write changes the system clock, with the new frequency.
  void on_sysclk_change(std::function<void(std::uint32_t hz)> listener);

  // True when the peripheral's run-mode clock is on and it reports ready.
  bool clocked(const ClockGate& gate) const;

 private:
  // State: the model's own members (the interface above is what the board uses).
};

}  // namespace sonvel::sim
