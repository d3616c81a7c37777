#include "sonvel/sim/timer.hpp"

#include <stdexcept>


namespace sonvel::sim {
namespace {

// The registers of a 16/32-bit general-purpose timer (TM4C123GH6PM datasheet,
// timer register map). Timer B, the match, prescale-match and capture
// registers and the RTC are present but not modelled.
//
// Bits of the modelled registers whose function is not modelled: timer A's
// capture, PWM, match, snapshot and wait-on-trigger, the RTC, timer B.
constexpr UnmodelledBit kTamrUnmodelled[] = {{2, "TACMR"},  {3, "TAAMS"},   {5, "TAMIE"},   {6, "TAWOT"},
                                             {7, "TASNAPS"}, {9, "TAPWMIE"}, {10, "TAMRSU"}, {11, "TAPLO"}};
constexpr UnmodelledBit kCtlUnmodelled[] = {{1, "TASTALL"}, {2, "TAEVENT"},  {3, "TAEVENT"},  {4, "RTCEN"},
                                            {5, "TAOTE"},   {6, "TAPWML"},   {8, "TBEN"},     {9, "TBSTALL"},
                                            {10, "TBEVENT"}, {11, "TBEVENT"}, {13, "TBOTE"},  {14, "TBPWML"}};
constexpr UnmodelledBit kImrUnmodelled[] = {{1, "CAMIM"},  {2, "CAEIM"},  {3, "RTCIM"},  {4, "TAMIM"}, {8, "TBTOIM"},
                                            {9, "CBMIM"},  {10, "CBEIM"}, {11, "TBMIM"}, {16, "WUEIM"}};

constexpr RegisterDecl kRegisters[] = {
    {0x000, "GPTMCFG", 0, RegAccess::RW, 0x7},
    {.offset = 0x004, .name = "GPTMTAMR", .writable = 0xFFF, .unmodelled = kTamrUnmodelled},
    {0x008, "GPTMTBMR", 0, RegAccess::Unmodelled},
    {.offset = 0x00C, .name = "GPTMCTL", .writable = 0x7F7F, .unmodelled = kCtlUnmodelled},
    {0x010, "GPTMSYNC", 0, RegAccess::Unmodelled},
    {.offset = 0x018, .name = "GPTMIMR", .writable = 0x10F1F, .unmodelled = kImrUnmodelled},
    {0x01C, "GPTMRIS", 0, RegAccess::RO},
    {0x020, "GPTMMIS", 0, RegAccess::RO},
    {0x024, "GPTMICR", 0, RegAccess::WO},
    {0x028, "GPTMTAILR", 0xFFFFFFFF, RegAccess::RW},
    {0x02C, "GPTMTBILR", 0xFFFF, RegAccess::Unmodelled},
    {0x030, "GPTMTAMATCHR", 0xFFFFFFFF, RegAccess::Unmodelled},
    {0x034, "GPTMTBMATCHR", 0xFFFF, RegAccess::Unmodelled},
    {0x038, "GPTMTAPR", 0, RegAccess::RW, 0xFF},
    {0x03C, "GPTMTBPR", 0, RegAccess::Unmodelled},
    {0x040, "GPTMTAPMR", 0, RegAccess::Unmodelled},
    {0x044, "GPTMTBPMR", 0, RegAccess::Unmodelled},
    {0x048, "GPTMTAR", 0xFFFFFFFF, RegAccess::RO},
    {0x04C, "GPTMTBR", 0xFFFF, RegAccess::Unmodelled},
    {0x050, "GPTMTAV", 0xFFFFFFFF, RegAccess::RW},
    {0x054, "GPTMTBV", 0xFFFF, RegAccess::Unmodelled},
    {0x058, "GPTMRTCPD", 0x7FFF, RegAccess::Unmodelled},
    {0x05C, "GPTMTAPS", 0, RegAccess::Unmodelled},
    {0x060, "GPTMTBPS", 0, RegAccess::Unmodelled},
    {0x064, "GPTMTAPV", 0, RegAccess::Unmodelled},
    {0x068, "GPTMTBPV", 0, RegAccess::Unmodelled},
    {0xFC0, "GPTMPP", 0, RegAccess::RO},  // SIZE 0: a 16/32-bit timer
};

constexpr unsigned kCfg = slot_of(kRegisters, "GPTMCFG");
constexpr unsigned kTamr = slot_of(kRegisters, "GPTMTAMR");
constexpr unsigned kCtl = slot_of(kRegisters, "GPTMCTL");
constexpr unsigned kSync = slot_of(kRegisters, "GPTMSYNC");
constexpr unsigned kImr = slot_of(kRegisters, "GPTMIMR");
constexpr unsigned kRis = slot_of(kRegisters, "GPTMRIS");
constexpr unsigned kMis = slot_of(kRegisters, "GPTMMIS");
constexpr unsigned kIcr = slot_of(kRegisters, "GPTMICR");
constexpr unsigned kTailr = slot_of(kRegisters, "GPTMTAILR");
constexpr unsigned kTapr = slot_of(kRegisters, "GPTMTAPR");
constexpr unsigned kTar = slot_of(kRegisters, "GPTMTAR");
constexpr unsigned kTav = slot_of(kRegisters, "GPTMTAV");

// GPTMCFG values.
constexpr std::uint32_t kCfg32Bit = 0x0;
constexpr std::uint32_t kCfg16Bit = 0x4;
// GPTMTAMR fields.
constexpr std::uint32_t kTamrModeMask = 0x3;
constexpr std::uint32_t kTamrOneShot = 0x1;
constexpr std::uint32_t kTamrPeriodic = 0x2;
constexpr std::uint32_t kTamrCountUp = 1u << 4;  // TACDIR
constexpr std::uint32_t kTamrTaild = 1u << 8;    // load GPTMTAILR at the next timeout
// GPTMCTL, GPTMRIS.
constexpr std::uint32_t kCtlTaen = 1u << 0;
constexpr std::uint32_t kTatoris = 1u << 0;

}  // namespace

GpTimer::GpTimer(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine timer_a_irq)
    : RegisterModel(chip::kTimer.at(index), kRegisters),
      index_(index),
      scheduler_(scheduler),
      clock_(clock),
      irq_(std::move(timer_a_irq)) {
  set_tick(period_of(clock_.sysclk_hz()));
  if (index_ != 0) lacks(kSync);  // GPTMSYNC exists in Timer 0 only
  clock_.on_sysclk_change([this](std::uint32_t) { on_clock_change(); });
}

void GpTimer::reset() {
  RegisterModel::reset();
  scheduler_.cancel(timeout_event_);
  timeout_event_ = 0;
  ris_ = 0;
  load_pending_ = false;
  pending_load_ = 0;
  running_ = false;
  anchor_value_ = 0xFFFFFFFF;
  anchor_time_ = 0;
  set_tick(period_of(clock_.sysclk_hz()));
  irq_.drive(false);
}


bool GpTimer::counts_down() const { return (stored(kTamr) & kTamrCountUp) == 0; }

// One-shot and periodic timer A, in the 32-bit configuration or the 16-bit one
// (where the prescaler extends the count to 24 bits). Capture, PWM and RTC
// modes do not count here.
bool GpTimer::counting_mode() const {
  const std::uint32_t mode = stored(kTamr) & kTamrModeMask;
  const std::uint32_t cfg_ = stored(kCfg);
  return (cfg_ == kCfg32Bit || cfg_ == kCfg16Bit) && (mode == kTamrOneShot || mode == kTamrPeriodic);
}

std::uint32_t GpTimer::width_mask() const { return stored(kCfg) == kCfg16Bit ? 0x00FFFFFF : 0xFFFFFFFF; }

std::uint32_t GpTimer::interval_load() const {
  if (stored(kCfg) == kCfg16Bit) return ((stored(kTapr) & 0xFF) << 16) | (stored(kTailr) & 0xFFFF);
  return stored(kTailr);
}

void GpTimer::set_tick(Picos tick) {
  tick_ = tick;
  tick_reciprocal_ = ~std::uint64_t{0} / tick;
}

// floor(elapsed / tick_) without a division, which a polling loop would pay on
// every read: the product with floor((2^64 - 1) / tick_) falls short of the
// quotient by at most 2, which the remainder corrects.
std::uint64_t GpTimer::ticks_in(Picos elapsed) const {
  std::uint64_t ticks =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(elapsed) * tick_reciprocal_) >> 64);
  std::uint64_t rest = elapsed - ticks * tick_;
  while (rest >= tick_) {
    rest -= tick_;
    ++ticks;
  }
  return ticks;
}

std::uint32_t GpTimer::count() const {
  if (!running_) return anchor_value_;
  const std::uint64_t ticks = ticks_in(scheduler_.now() - anchor_time_);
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
  set_tick(period_of(clock_.sysclk_hz()));
  running_ = true;
  const std::uint64_t span = static_cast<std::uint64_t>(width_mask()) + 1;
  const std::uint64_t ticks_left =
      counts_down() ? static_cast<std::uint64_t>(anchor_value_) + 1
                    : (static_cast<std::uint64_t>(interval_load()) - anchor_value_ + span) % span + 1;
  timeout_event_ = scheduler_.at(anchor_time_ + ticks_left * tick_, *this, 0);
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
    stored(kTailr) = pending_load_;
    load_pending_ = false;
  }
  ris_ |= kTatoris;
  const std::uint32_t restart = counts_down() ? interval_load() : 0;
  if ((stored(kTamr) & kTamrModeMask) == kTamrPeriodic) {
    anchor(restart);
  } else {
    // A one-shot timer reloads and stops, clearing its enable bit.
    running_ = false;
    anchor_value_ = restart & width_mask();
    stored(kCtl) &= ~kCtlTaen;
  }
  update_irq();
}

void GpTimer::on_clock_change() {
  if (running_) anchor(count());
}

void GpTimer::update_irq() {
  irq_.drive((ris_ & stored(kImr)) != 0);
}

// All but the counts, which run with time.
bool GpTimer::steady_value(const Hit& hit) const { return hit.slot != kTar && hit.slot != kTav; }

std::uint32_t GpTimer::value_of(const Hit& hit) const {
  switch (hit.slot) {
    case kRis: return ris_;
    case kMis: return ris_ & stored(kImr);
    case kTar:
    case kTav: return count();
    default: return stored(hit.slot);
  }
}

void GpTimer::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  switch (hit.slot) {
    case kTamr: {
      const std::uint32_t mode = stored(kTamr);
      stored(kTamr) = before;
      const std::uint32_t count_now = count();
      stored(kTamr) = mode;
      if (running_) {
        if (counting_mode()) anchor(count_now);
        else freeze();
      }
      break;
    }
    case kCtl: {
      const bool was_enabled = (before & kCtlTaen) != 0;
      const bool enabled = (stored(kCtl) & kCtlTaen) != 0;
      // Enabling starts a down-count from the load value and an up-count from 0.
      if (enabled && !was_enabled && counting_mode()) anchor(counts_down() ? interval_load() : 0);
      if (!enabled && was_enabled && running_) freeze();
      break;
    }
    case kImr: update_irq(); break;
    case kIcr:
      ris_ &= ~w.value;  // write 1 to clear
      update_irq();
      break;
    case kTailr:
    case kTapr: {
      if ((stored(kTamr) & kTamrTaild) != 0 && hit.slot == kTailr && running_) {
        pending_load_ = stored(kTailr);
        load_pending_ = true;
        stored(kTailr) = before;
        break;
      }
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
      const std::uint32_t loaded = ((count() & ~w.mask) | w.value) & width_mask();
      if (running_) anchor(loaded);
      else anchor_value_ = loaded;
      break;
    }
    default: break;
  }
}

void GpTimer::save_state(StateWriter& out) const {
  RegisterModel::save_state(out);
  out.flag(irq_.level());
  out.u32(ris_);
  out.u32(pending_load_);
  out.flag(load_pending_);
  out.flag(running_);
  out.u32(anchor_value_);
  out.u64(anchor_time_);
  out.u64(tick_);
  out.u64(timeout_event_);
}

void GpTimer::load_state(StateReader& in) {
  RegisterModel::load_state(in);
  irq_.restore(in.flag());
  ris_ = in.u32();
  pending_load_ = in.u32();
  load_pending_ = in.flag();
  running_ = in.flag();
  anchor_value_ = in.u32();
  anchor_time_ = in.u64();
  const Picos tick = in.u64();
  if (tick == 0) throw StateError("the state is corrupt: " + std::string(name()) + " has a zero tick");
  set_tick(tick);
  timeout_event_ = in.u64();
}

}  // namespace sonvel::sim
