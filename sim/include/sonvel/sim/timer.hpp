#pragma once
// 16/32-bit general-purpose timers (Timer0 at 0x40030000 ... Timer5): at least
// the 32-bit concatenated mode in one-shot and periodic down-counting, load on
// write, reload after zero, the timeout raw and masked status, write-1-to-clear
// and the timer A interrupt line. GPTMTAV/GPTMTAR read the count at this moment.
//
// Timing: a timer enabled at t0 counting down from L reads L - floor((t - t0)/T)
// with T the system clock period; it reads 0 during its last tick and times out
// on the clock edge at which the count leaves 0, t0 + (L + 1) * T: the timeout
// status and the reload of a periodic timer come on the same edge, so a periodic
// timer with load L times out every L + 1 ticks. When the system clock changes,
// the count continues from the value it has then, at the new rate.
#include <cstdint>
#include <string>

#include "sonvel/sim/registers.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class GpTimer : public RegisterModel, public EventTarget {
 public:
  void on_event(unsigned, std::uint64_t) override { timeout(); }  // the count's time-out
  std::string event_target_name() const override { return std::string(name()); }
  // index 0..5: window, gate and interrupts from the chip table.
  GpTimer(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine timer_a_irq);

  void reset() override;
  void save_state(StateWriter& out) const override;
  void load_state(StateReader& in) override;

  // The count of timer A at now(), as GPTMTAV shows it.
  std::uint32_t count() const;
  bool running() const { return running_; }

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  bool steady_value(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;

  bool counts_down() const;
  bool counting_mode() const;   // one-shot or periodic, in a configuration that is modelled
  std::uint32_t width_mask() const;
  std::uint32_t interval_load() const;  // the value that GPTMTAILR (and GPTMTAPR) give
  void set_tick(Picos tick);
  std::uint64_t ticks_in(Picos elapsed) const;  // whole ticks of tick_ in `elapsed`
  void anchor(std::uint32_t value);     // the count is `value` now; schedules the timeout
  void freeze();                        // stops counting, keeping the count
  void timeout();
  void on_clock_change();
  void update_irq();

  unsigned index_;
  Scheduler& scheduler_;
  const SystemControl& clock_;
  IrqOutput irq_;

  std::uint32_t ris_ = 0;
  std::uint32_t pending_load_ = 0;  // GPTMTAILR written with TAILD set: loaded at the next timeout
  bool load_pending_ = false;

  bool running_ = false;
  std::uint32_t anchor_value_ = 0xFFFFFFFF;  // the count at anchor_time_ (or frozen)
  Picos anchor_time_ = 0;
  Picos tick_ = 0;
  std::uint64_t tick_reciprocal_ = 0;  // floor((2^64 - 1) / tick_), for ticks_in()
  Scheduler::EventId timeout_event_ = 0;
};

}  // namespace sonvel::sim
