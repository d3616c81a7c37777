#include "sonvel/sim/dwt.hpp"

namespace sonvel::sim {
namespace {

using namespace dwt;

// DWT_CTRL: NUMCOMP = 4 in [31:28]; NOTRCPKT, NOEXTTRIG, NOCYCCNT and NOPRFCNT
// clear (all present). Writable: the event enables [22:16], PCSAMPLENA,
// SYNCTAP, CYCTAP, POSTINIT, POSTPRESET and CYCCNTENA.
constexpr std::uint32_t kCtrlReset = 0x40000000, kCtrlWritable = 0x007F1FFF;
// DWT_FUNCTIONn: FUNCTION, EMITRANGE and DATAVSIZE on every comparator;
// CYCMATCH only on comparator 0; DATAVMATCH and the linked addresses only on
// comparator 1, whose LNK1ENA reads 1. MATCHED (bit 24) stays 0.
constexpr std::uint32_t kFunctionCommon = 0x00000C2F;
constexpr std::uint32_t kFunction0Writable = kFunctionCommon | (1u << 7);
constexpr std::uint32_t kFunction1Writable = kFunctionCommon | (1u << 8) | 0x000FF000;
constexpr std::uint32_t kLnk1ena = 1u << 9;

constexpr RegisterDecl kOwn[] = {
    {CTRL, "CTRL", kCtrlReset, RegAccess::RW, kCtrlWritable},
    {CYCCNT, "CYCCNT", 0, RegAccess::RW},
    {CPICNT, "CPICNT", 0, RegAccess::RW, 0xFF},
    {EXCCNT, "EXCCNT", 0, RegAccess::RW, 0xFF},
    {SLEEPCNT, "SLEEPCNT", 0, RegAccess::RW, 0xFF},
    {LSUCNT, "LSUCNT", 0, RegAccess::RW, 0xFF},
    {FOLDCNT, "FOLDCNT", 0, RegAccess::RW, 0xFF},
    {PCSR, "PCSR", 0, RegAccess::Unmodelled},
    {0x020, "COMP0", 0, RegAccess::RW},
    {0x024, "MASK0", 0, RegAccess::RW, 0x1F},
    {0x028, "FUNCTION0", 0, RegAccess::RW, kFunction0Writable},
    {0x030, "COMP1", 0, RegAccess::RW},
    {0x034, "MASK1", 0, RegAccess::RW, 0x1F},
    {0x038, "FUNCTION1", kLnk1ena, RegAccess::RW, kFunction1Writable},
    {0x040, "COMP2", 0, RegAccess::RW},
    {0x044, "MASK2", 0, RegAccess::RW, 0x1F},
    {0x048, "FUNCTION2", 0, RegAccess::RW, kFunctionCommon},
    {0x050, "COMP3", 0, RegAccess::RW},
    {0x054, "MASK3", 0, RegAccess::RW, 0x1F},
    {0x058, "FUNCTION3", 0, RegAccess::RW, kFunctionCommon},
};
// Cortex-M4 TRM, DWT identification: part 0x002, revision 3.
constexpr auto kRegisters = with_coresight_ids(kOwn, 0x04003BB002, 0xB105E00D);

constexpr unsigned kCtrl = slot_of(kRegisters, "CTRL");
constexpr unsigned kFirstCounter = slot_of(kRegisters, "CYCCNT");
constexpr std::uint32_t kEnableBit[] = {kCyccntena, kCpievtena, kExcevtena, kSleepevtena, kLsuevtena, kFoldevtena};

}  // namespace

Dwt::Dwt(std::function<CoreCounts()> counts, CoreDebug& debug)
    : RegisterModel(chip::kDwt, kRegisters), counts_(std::move(counts)), debug_(debug) {
  debug_.on_trace_enable_change([this] { restart(counts_()); });
}

void Dwt::reset() {
  RegisterModel::reset();
  for (Counter& c : counters_) c = Counter{};
}

std::uint64_t Dwt::source(unsigned counter, const CoreCounts& counts) {
  switch (counter) {
    case 0: return counts.cycles;
    case 2: return counts.exception_cycles;
    case 3: return counts.sleep_cycles;
    default: return 0;  // CPICNT, LSUCNT, FOLDCNT: not counted
  }
}

bool Dwt::counting(unsigned counter) const {
  return debug_.trace_enabled() && (stored(kCtrl) & kEnableBit[counter]) != 0;
}

std::uint32_t Dwt::count(unsigned counter, const CoreCounts& counts) const {
  const Counter& c = counters_[counter];
  const std::uint64_t value = c.running ? c.base + (source(counter, counts) - c.mark) : c.base;
  return static_cast<std::uint32_t>(counter == 0 ? value : value & 0xFF);
}

// Each counter keeps its count and starts or stops by what enables it now.
void Dwt::restart(const CoreCounts& counts) {
  for (unsigned i = 0; i < kCounters; ++i) {
    Counter& c = counters_[i];
    c.base = count(i, counts);
    c.mark = source(i, counts);
    c.running = counting(i);
  }
}

std::uint32_t Dwt::value_of(const Hit& hit) const {
  if (hit.slot >= kFirstCounter && hit.slot < kFirstCounter + kCounters) return count(hit.slot - kFirstCounter, counts_());
  return stored(hit.slot);
}

void Dwt::after_write(const Hit& hit, std::uint32_t, const lanes::WordWrite& w) {
  const CoreCounts counts = counts_();
  if (hit.slot >= kFirstCounter && hit.slot < kFirstCounter + kCounters) {
    // The written lanes replace those of the count now; it counts on from there.
    const unsigned i = hit.slot - kFirstCounter;
    Counter& c = counters_[i];
    c.base = lanes::merged(count(i, counts), w) & hit.decl->writable;
    c.mark = source(i, counts);
    return;
  }
  if (hit.slot == kCtrl) restart(counts);
}

}  // namespace sonvel::sim
