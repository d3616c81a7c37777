#include "sonvel/sim/timer.hpp"

#include <stdexcept>

#include "register_lanes.hpp"
#include "register_table.hpp"

namespace sonvel::sim {
namespace {

// Register offsets of a 16/32-bit general-purpose timer (TM4C123GH6PM datasheet, 11.5).
constexpr std::uint32_t kCfg = 0x000;
constexpr std::uint32_t kTamr = 0x004;
constexpr std::uint32_t kTbmr = 0x008;
constexpr std::uint32_t kCtl = 0x00C;
constexpr std::uint32_t kSync = 0x010;
constexpr std::uint32_t kImr = 0x018;
constexpr std::uint32_t kRis = 0x01C;
constexpr std::uint32_t kMis = 0x020;
constexpr std::uint32_t kIcr = 0x024;
constexpr std::uint32_t kTailr = 0x028;
constexpr std::uint32_t kTbilr = 0x02C;
constexpr std::uint32_t kTamatchr = 0x030;
constexpr std::uint32_t kTbmatchr = 0x034;
constexpr std::uint32_t kTapr = 0x038;
constexpr std::uint32_t kTbpr = 0x03C;
constexpr std::uint32_t kTapmr = 0x040;
constexpr std::uint32_t kTbpmr = 0x044;
constexpr std::uint32_t kTar = 0x048;
constexpr std::uint32_t kTbr = 0x04C;
constexpr std::uint32_t kTav = 0x050;
constexpr std::uint32_t kTbv = 0x054;
constexpr std::uint32_t kRtcpd = 0x058;
constexpr std::uint32_t kTaps = 0x05C;
constexpr std::uint32_t kTbps = 0x060;
constexpr std::uint32_t kTapv = 0x064;
constexpr std::uint32_t kTbpv = 0x068;
constexpr std::uint32_t kPp = 0xFC0;

// GPTMCFG values.
constexpr std::uint32_t kCfg32Bit = 0x0;
constexpr std::uint32_t kCfg16Bit = 0x4;
// GPTMTAMR fields.
constexpr std::uint32_t kTamrModeMask = 0x3;
constexpr std::uint32_t kTamrOneShot = 0x1;
constexpr std::uint32_t kTamrPeriodic = 0x2;
constexpr std::uint32_t kTamrCountUp = 1u << 4;  // TACDIR
constexpr std::uint32_t kTamrTaild = 1u << 8;    // load GPTMTAILR at the next timeout
constexpr std::uint32_t kTamrWritable = 0x00000FFF;
// GPTMCTL, GPTMIMR, GPTMRIS.
constexpr std::uint32_t kCtlTaen = 1u << 0;
constexpr std::uint32_t kCtlWritable = 0x00007F7F;
constexpr std::uint32_t kImrWritable = 0x00010F1F;
constexpr std::uint32_t kTatoris = 1u << 0;

constexpr registers::Entry kRegisters[] = {
    {kCfg, "GPTMCFG", true},        {kTamr, "GPTMTAMR", true},     {kTbmr, "GPTMTBMR", false},
    {kCtl, "GPTMCTL", true},        {kSync, "GPTMSYNC", false},    {kImr, "GPTMIMR", true},
    {kRis, "GPTMRIS", true},        {kMis, "GPTMMIS", true},       {kIcr, "GPTMICR", true},
    {kTailr, "GPTMTAILR", true},    {kTbilr, "GPTMTBILR", false},  {kTamatchr, "GPTMTAMATCHR", false},
    {kTbmatchr, "GPTMTBMATCHR", false}, {kTapr, "GPTMTAPR", true}, {kTbpr, "GPTMTBPR", false},
    {kTapmr, "GPTMTAPMR", false},   {kTbpmr, "GPTMTBPMR", false},  {kTar, "GPTMTAR", true},
    {kTbr, "GPTMTBR", false},       {kTav, "GPTMTAV", true},       {kTbv, "GPTMTBV", false},
    {kRtcpd, "GPTMRTCPD", false},   {kTaps, "GPTMTAPS", false},    {kTbps, "GPTMTBPS", false},
    {kTapv, "GPTMTAPV", false},     {kTbpv, "GPTMTBPV", false},    {kPp, "GPTMPP", true},
};

const registers::Entry* find(std::uint32_t offset, unsigned index) {
  if (offset == kSync && index != 0) return nullptr;  // GPTMSYNC exists in Timer 0 only
  return registers::find(kRegisters, offset);
}

}  // namespace

GpTimer::GpTimer(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine timer_a_irq)
    : index_(index), scheduler_(scheduler), clock_(clock), irq_(std::move(timer_a_irq)) {
  if (index > 5) throw std::invalid_argument("timer index must be 0 to 5");
  tick_ = period_of(clock_.sysclk_hz());
  clock_.on_sysclk_change([this](std::uint32_t) { on_clock_change(); });
}

std::string_view GpTimer::name() const {
  static const char* const kNames[6] = {"TIMER0", "TIMER1", "TIMER2", "TIMER3", "TIMER4", "TIMER5"};
  return kNames[index_];
}

std::uint32_t GpTimer::base() const { return 0x40030000 + 0x1000 * index_; }

std::string GpTimer::register_name(std::uint32_t offset) const {
  return registers::name_of(find(offset & ~3u, index_));
}

bool GpTimer::gated(ClockGate& gate) const {
  gate = ClockGate{0x604, index_};
  return true;
}

bool GpTimer::counts_down() const { return (tamr_ & kTamrCountUp) == 0; }

// One-shot and periodic timer A, in the 32-bit configuration or the 16-bit one
// (where the prescaler extends the count to 24 bits). Capture, PWM and RTC
// modes do not count here.
bool GpTimer::counting_mode() const {
  const std::uint32_t mode = tamr_ & kTamrModeMask;
  return (cfg_ == kCfg32Bit || cfg_ == kCfg16Bit) && (mode == kTamrOneShot || mode == kTamrPeriodic);
}

std::uint32_t GpTimer::width_mask() const { return cfg_ == kCfg16Bit ? 0x00FFFFFF : 0xFFFFFFFF; }

std::uint32_t GpTimer::interval_load() const {
  if (cfg_ == kCfg16Bit) return ((tapr_ & 0xFF) << 16) | (tailr_ & 0xFFFF);
  return tailr_;
}

std::uint32_t GpTimer::count() const {
  if (!running_) return anchor_value_;
  const std::uint64_t ticks = (scheduler_.now() - anchor_time_) / tick_;
  // A read between the timeout's moment and its event (same picosecond) sees
  // the last count, never a count past it.
  if (counts_down()) return ticks >= anchor_value_ ? 0u : static_cast<std::uint32_t>(anchor_value_ - ticks);
  const std::uint64_t value = anchor_value_ + ticks;
  return static_cast<std::uint32_t>(value) & width_mask();
}

// The count is `value` at now(); the timeout is the edge at which a down-count
// leaves 0 (an up-count leaves the load value), with wrap-around of the counter
// when it is already past that point.
void GpTimer::anchor(std::uint32_t value) {
  scheduler_.cancel(timeout_event_);
  timeout_event_ = 0;
  anchor_value_ = value & width_mask();
  anchor_time_ = scheduler_.now();
  tick_ = period_of(clock_.sysclk_hz());
  running_ = true;
  const std::uint64_t span = static_cast<std::uint64_t>(width_mask()) + 1;
  const std::uint64_t ticks_left =
      counts_down() ? static_cast<std::uint64_t>(anchor_value_) + 1
                    : (static_cast<std::uint64_t>(interval_load()) - anchor_value_ + span) % span + 1;
  timeout_event_ = scheduler_.at(anchor_time_ + ticks_left * tick_, [this] { timeout(); });
}

void GpTimer::freeze() {
  anchor_value_ = count();
  running_ = false;
  scheduler_.cancel(timeout_event_);
  timeout_event_ = 0;
}

void GpTimer::timeout() {
  timeout_event_ = 0;
  if (load_pending_) {
    tailr_ = pending_load_;
    load_pending_ = false;
  }
  ris_ |= kTatoris;
  const std::uint32_t restart = counts_down() ? interval_load() : 0;
  if ((tamr_ & kTamrModeMask) == kTamrPeriodic) {
    anchor(restart);
  } else {
    // A one-shot timer reloads and stops, clearing its enable bit.
    running_ = false;
    anchor_value_ = restart & width_mask();
    ctl_ &= ~kCtlTaen;
  }
  update_irq();
}

void GpTimer::on_clock_change() {
  if (running_) anchor(count());
}

void GpTimer::update_irq() {
  irq_.drive((ris_ & imr_) != 0);
}

Access GpTimer::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const std::uint32_t reg = offset & ~3u;
  value = 0;
  if (const Access a = registers::access_to(find(reg, index_)); a != Access::Ok) return a;
  std::uint32_t word = 0;
  switch (reg) {
    case kCfg: word = cfg_; break;
    case kTamr: word = tamr_; break;
    case kCtl: word = ctl_; break;
    case kImr: word = imr_; break;
    case kRis: word = ris_; break;
    case kMis: word = ris_ & imr_; break;
    case kIcr: word = 0; break;  // write-only
    case kTailr: word = tailr_; break;
    case kTapr: word = tapr_; break;
    case kTar:
    case kTav: word = count(); break;
    case kPp: word = 0; break;  // SIZE 0: a 16/32-bit timer
    default: break;
  }
  value = lanes::word_read(offset, size, word);
  return Access::Ok;
}

Access GpTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const lanes::WordWrite w = lanes::word_write(offset, size, value);
  if (const Access a = registers::access_to(find(w.offset, index_)); a != Access::Ok) return a;
  switch (w.offset) {
    case kCfg: cfg_ = lanes::merged(cfg_, w) & 0x7; break;
    case kTamr: {
      const std::uint32_t count_now = count();
      tamr_ = lanes::merged(tamr_, w) & kTamrWritable;
      if (running_) {
        if (counting_mode()) anchor(count_now);
        else freeze();
      }
      break;
    }
    case kCtl: {
      const bool was_enabled = (ctl_ & kCtlTaen) != 0;
      ctl_ = lanes::merged(ctl_, w) & kCtlWritable;
      const bool enabled = (ctl_ & kCtlTaen) != 0;
      // Enabling starts a down-count from the load value and an up-count from 0.
      if (enabled && !was_enabled && counting_mode()) anchor(counts_down() ? interval_load() : 0);
      if (!enabled && was_enabled && running_) freeze();
      break;
    }
    case kImr:
      imr_ = lanes::merged(imr_, w) & kImrWritable;
      update_irq();
      break;
    case kIcr:
      ris_ &= ~w.value;  // write 1 to clear
      update_irq();
      break;
    case kTailr:
    case kTapr: {
      std::uint32_t& target = w.offset == kTailr ? tailr_ : tapr_;
      const std::uint32_t written = lanes::merged(target, w) & (w.offset == kTapr ? 0xFFu : 0xFFFFFFFFu);
      if ((tamr_ & kTamrTaild) != 0 && w.offset == kTailr && running_) {
        pending_load_ = written;
        load_pending_ = true;
        break;
      }
      target = written;
      // Without TAILD the counter takes the new load value at once (the next
      // clock); an up-count keeps its count and only its limit moves.
      if (counts_down()) {
        if (running_) anchor(interval_load());
        else anchor_value_ = interval_load() & width_mask();
      } else if (running_) {
        anchor(count());
      }
      break;
    }
    case kTav: {
      // Writing GPTMTAV loads the counter with the value.
      const std::uint32_t loaded = lanes::merged(count(), w) & width_mask();
      if (running_) anchor(loaded);
      else anchor_value_ = loaded;
      break;
    }
    default: break;  // GPTMRIS, GPTMMIS, GPTMTAR and GPTMPP are read-only
  }
  return Access::Ok;
}

}  // namespace sonvel::sim
