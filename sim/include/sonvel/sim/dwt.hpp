#pragma once
// The Data Watchpoint and Trace unit (0xE0001000, ARMv7-M C1.8; Cortex-M4
// TRM: four comparators, cycle counter and profiling counters all present).
//
// The counters count while DEMCR.TRCENA and their own enable bit in
// DWT_CTRL are set: CYCCNT (CYCCNTENA) every processor cycle, EXCCNT
// (EXCEVTENA) the cycles of exception entry, return and tail-chaining,
// SLEEPCNT (SLEEPEVTENA) the cycles asleep in WFI or WFE. CPICNT, LSUCNT and
// FOLDCNT take writes but do not count: the processor model costs blocks of
// instructions, not each instruction's stalls. A read shows the count at the
// cycle of the reading instruction; a write sets it there. Counters wrap at
// their width (32 bits, the profiling ones 8) and send no overflow events.
// The comparators are plain registers: they neither match nor set MATCHED.
#include <cstdint>
#include <functional>

#include "sonvel/sim/core_debug.hpp"
#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

namespace dwt {
inline constexpr std::uint32_t CTRL = 0x000, CYCCNT = 0x004, CPICNT = 0x008, EXCCNT = 0x00C, SLEEPCNT = 0x010,
                               LSUCNT = 0x014, FOLDCNT = 0x018, PCSR = 0x01C, COMP0 = 0x020, MASK0 = 0x024,
                               FUNCTION0 = 0x028;
inline constexpr std::uint32_t kCyccntena = 1u << 0, kCpievtena = 1u << 17, kExcevtena = 1u << 18,
                               kSleepevtena = 1u << 19, kLsuevtena = 1u << 20, kFoldevtena = 1u << 21;
inline constexpr unsigned kComparators = 4;
}  // namespace dwt

// The processor's running totals, in cycles since power-on.
struct CoreCounts {
  std::uint64_t cycles = 0;            // at the access under way
  std::uint64_t exception_cycles = 0;  // of exception entry, return and tail-chaining
  std::uint64_t sleep_cycles = 0;      // asleep in WFI or WFE
};

class Dwt : public RegisterModel {
 public:
  Dwt(std::function<CoreCounts()> counts, CoreDebug& debug);

  void reset() override;

 private:
  static constexpr unsigned kCounters = 6;  // CYCCNT, CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT
  struct Counter {
    std::uint32_t base = 0;   // the count at `mark`
    std::uint64_t mark = 0;   // the source's total when it was last set or started
    bool running = false;
  };

  std::uint32_t value_of(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;
  static std::uint64_t source(unsigned counter, const CoreCounts& counts);
  std::uint32_t count(unsigned counter, const CoreCounts& counts) const;
  bool counting(unsigned counter) const;
  void restart(const CoreCounts& counts);

  std::function<CoreCounts()> counts_;
  CoreDebug& debug_;
  Counter counters_[kCounters];
};

}  // namespace sonvel::sim
