#pragma once
// System control (0x400FE000): RCC/RCC2 decoded into the system clock, the
// main oscillator and PLL status with realistic start-up delays, run-mode clock
// gating (RCGCxxx) and the peripheral-ready registers (PRxxx), the
// peripheral-present registers (PPxxx) and the software resets (SRxxx) of the
// families whose peripherals are modelled (chip::kGateFamilies). A peripheral
// whose SRxxx bit is set is reset and held there, not ready, so that the bus
// refuses it until the bit is cleared.
//
// Choices where silicon gives no defined behaviour: a selection that names a
// source which is not running (the PLL before it locks, the main oscillator
// before it settles or without a crystal) leaves the system clock where it was
// until that source is ready, then it switches; a source that stops while in
// use (MOSCDIS set again) keeps its frequency. The PLL takes the main
// oscillator or PIOSC as reference and gives 400 MHz when the reference has
// the frequency RCC.XTAL names. Divisors the datasheet reserves (faster than
// 80 MHz) are computed like the others. With RCC2.DIV400 set the divisor is
// the 7-bit SYSDIV2:SYSDIV2LSB plus one, also when BYPASS2 sends the
// oscillator past the PLL. RCC.IOSCDIS stops PIOSC for what takes it directly
// (SysTick's PIOSC/4 reference, a UART clocked from PIOSC) unless the system
// clock runs from it, which keeps it running. GPIOHBCTL moves ports A-F to
// their AHB apertures. DID0 and the registers of peripherals not modelled
// here answer Access::Unmodelled.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sonvel/sim/registers.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class SystemControl : public RegisterModel, public EventTarget {
 public:
  // A peripheral ready (arg: family index * 8 + bit), the main oscillator started, the PLL locked.
  enum Event : unsigned { kReady, kMoscStarted, kPllLocked };
  void on_event(unsigned what, std::uint64_t arg) override;
  std::string event_target_name() const override { return std::string(name()); }
  struct Options {
    bool crystal_starts = true;   // false: --fault no-crystal, MOSC never becomes valid
    std::uint32_t crystal_hz = 16'000'000;
  };
  static constexpr std::uint32_t kBase = 0x400FE000;

  SystemControl(Scheduler& scheduler, Options options);

  void reset() override;
  bool event_valid(unsigned what, std::uint64_t arg) const override {
    return what == kReady ? arg < families_.size() * 8 : what == kMoscStarted || what == kPllLocked;
  }
  void save_state(StateWriter& out) const override;
  void load_state(StateReader& in) override;

  // The system clock that RCC/RCC2 select now (16 MHz PIOSC after reset).
  std::uint32_t sysclk_hz() const;
  // Called whenever the system clock changes (a write of RCC/RCC2, or an
  // oscillator or the PLL becoming ready for a clock already selected), with the
  // new frequency. Listeners accumulate; a const model may be watched, as the
  // timers and UARTs watch the clock they only read.
  void on_sysclk_change(std::function<void(std::uint32_t hz)> listener) const;

  // True when the peripheral's run-mode clock is on and it reports ready.
  bool clocked(const ClockGate& gate) const;
  // True while its SRxxx bit holds the peripheral in reset (it is not ready then).
  bool held_in_reset(const ClockGate& gate) const;
  // The words clocked() reads for `gate`, for the bus to read in place on
  // every access (they live as long as this model). open() == clocked(gate).
  struct GateWords {
    const std::uint32_t* rcgc = nullptr;  // nullptr: a gate that never opens
    const std::uint32_t* ready = nullptr;
    std::uint32_t mask = 0;
    bool open() const { return rcgc != nullptr && (*rcgc & *ready & mask) != 0; }
  };
  GateWords gate_words(const ClockGate& gate) const;
  // GPIOHBCTL: true when port `port_bit` (A = 0) is reached through its AHB aperture.
  bool gpio_on_ahb(unsigned port_bit) const;
  // PIOSC runs (RCC.IOSCDIS clear, or the system clock needs it); listeners
  // hear each change.
  bool piosc_running() const { return piosc_running_; }
  void on_piosc_change(std::function<void(bool running)> listener) const;
  // What a write of 1 to the peripheral's SRxxx bit does: the model resets.
  void on_peripheral_reset(const ClockGate& gate, std::function<void()> reset);

  // Start-up times of the clock sources. A 16 MHz crystal settles in about a
  // millisecond; the PLL locks within about half a millisecond of being powered
  // with a valid reference; a peripheral reports ready three system clocks after
  // its run-mode clock gate opens (the wait the datasheet asks for before its
  // registers are used).
  static constexpr Picos kMoscStartup = 1 * kPicosPerMilli;
  static constexpr Picos kPllLockTime = 500 * kPicosPerMicro;
  static constexpr unsigned kReadyDelayClocks = 3;

 private:
  // The state of one modelled family of run-mode gates (chip::kGateFamilies).
  struct GateFamily {
    std::uint32_t rcgc_offset;
    std::uint32_t present;  // PPxxx: the peripherals this part has
    std::uint32_t rcgc = 0;
    std::uint32_t ready = 0;     // PRxxx: clocked, out of reset and settled
    std::uint32_t in_reset = 0;  // SRxxx: held in reset
    std::array<Scheduler::EventId, 8> ready_events{};
  };
  struct ClockConfig {
    unsigned oscsrc = 1;  // RCC2 numbering: 0 MOSC, 1 PIOSC, 2 PIOSC/4, 3 LFIOSC, 7 32.768 kHz
    bool bypass = true;
    bool pwrdn = true;
    bool div400 = false;
    bool use_sysdiv = false;
    unsigned sysdiv = 0;  // divisor - 1 (7 bits with DIV400)
    unsigned xtal = 0;
  };

  std::uint32_t value_of(const Hit& hit) const override;
  bool steady_value(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;

  ClockConfig decode() const;
  bool source_running(unsigned oscsrc) const;
  std::uint32_t source_hz(unsigned oscsrc) const;
  // The PLL's output (before the /2 of non-DIV400 mode), or 0 if it cannot run.
  std::uint64_t pll_hz(const ClockConfig& config) const;
  void update_mosc();
  void update_pll();
  void update_sysclk();
  void update_piosc();
  GateFamily* family_at(std::uint32_t rcgc_offset);
  const GateFamily* family_at(std::uint32_t rcgc_offset) const;
  void write_gates(GateFamily& family, std::uint32_t value);
  // The ready bits of a family when the peripherals that are clocked and out
  // of reset change from `usable_before` to `usable`.
  void update_ready(GateFamily& family, std::uint32_t usable_before, std::uint32_t usable);
  std::uint32_t legacy_rcgc1() const;
  std::uint32_t legacy_rcgc2() const;
  std::uint32_t rcc() const;
  std::uint32_t rcc2() const;

  Scheduler& scheduler_;
  Options options_;
  std::uint32_t ris_ = 0;
  std::uint32_t rcgc1_other_ = 0;  // legacy RCGC1/RCGC2 bits of peripherals not modelled here
  std::uint32_t rcgc2_other_ = 0;
  bool mosc_enabled_ = false;
  bool mosc_running_ = false;
  Scheduler::EventId mosc_event_ = 0;
  bool pll_locked_ = false;
  bool pll_wants_lock_ = false;
  std::uint32_t pll_signature_ = 0;
  Scheduler::EventId pll_event_ = 0;
  std::uint32_t sysclk_hz_ = chip::kPioscHz;
  bool piosc_running_ = true;
  std::vector<GateFamily> families_;
  std::array<std::int8_t, 64> family_index_{};  // (RCGC offset - chip::kRcgcBase) / 4 -> families_ index, -1 none
  mutable std::vector<std::function<void(std::uint32_t)>> listeners_;
  mutable std::vector<std::function<void(bool)>> piosc_listeners_;
  struct PeripheralReset {
    ClockGate gate;
    std::function<void()> reset;
  };
  std::vector<PeripheralReset> resets_;
};

}  // namespace sonvel::sim
