#pragma once
// What a run of the simulated board reports: why it stopped, the exceptions
// the processor took and the register accesses it made.
#include <cstdint>
#include <string>

#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

enum class StopReason {
  Time,         // the requested time ran out
  Symbol,       // the PC reached the requested symbol
  Predicate,    // the requested condition held
  Returned,     // a call() returned to the sentinel
  Fault,        // the firmware stopped in a fault (FaultISR / NmiSR / lockup)
  HandlerLoop,  // an exception handler loops on itself (e.g. IntDefaultHandler)
  Timeout,      // the condition did not hold within the time allowed
  Breakpoint,   // the PC reached a breakpoint
  Watchpoint,   // an access touched a watched range (StopInfo::data_address)
  Step,         // a single step ended
};

enum class WatchKind { Write, Read, Access };

struct StopInfo {
  StopReason reason = StopReason::Time;
  std::string message;   // one line, e.g. "stopped in IntDefaultHandler (exception 31, IRQ 15) at pc
                         // 0x000002a4; faulting pc 0x000005bc"
  std::string handler;   // symbol of the handler it stopped in, when it did
  std::uint32_t pc = 0;
  std::uint32_t data_address = 0;        // Watchpoint: the first watched byte the access touched
  WatchKind watch_kind = WatchKind::Write;  // Watchpoint: the kind of the watchpoint that fired
};

struct ConsoleByte {
  Picos t = 0;           // time its start bit begins on the TX line
  std::uint8_t byte = 0;
};

struct Edge {
  Picos t = 0;
  bool level = false;    // the level after the change
};

// One exception taken by the processor, from entry (vector fetch) to the
// exception return, in processor cycles; nested exceptions are recorded separately.
struct ExceptionRecord {
  unsigned exception = 0;      // 16 + IRQ number for peripheral interrupts
  Picos entry = 0;
  Picos exit = 0;              // 0 while still active
  std::uint64_t cycles = 0;    // cycles spent in the handler, entry and return included
};

// One peripheral or core register access made by the firmware.
struct MmioAccess {
  Picos t = 0;
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  bool write = false;
};

}  // namespace sonvel::sim
