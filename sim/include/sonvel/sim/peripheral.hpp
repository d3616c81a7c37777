#pragma once
// The contract between the bus and every memory-mapped peripheral model.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sonvel/sim/chip.hpp"
#include "sonvel/sim/state.hpp"

namespace sonvel::sim {

// What an access found at its address.
enum class Access {
  Ok,          // a modelled register: the model did what silicon does
  Unmodelled,  // a register the chip has that we do not model: reads 0, writes are dropped,
               // and the bus reports it once per register with its address and PC
  NoRegister,  // no register at this address: the bus raises a bus fault, as silicon does
  UnmodelledBits,  // a modelled register took the write, which set bits whose function is
                   // not modelled (unmodelled_bits_set()): the bus reports each bit once
};

class Peripheral {
 public:
  explicit Peripheral(const chip::PeripheralInfo& info) : info_(&info) {}
  virtual ~Peripheral() = default;

  const chip::PeripheralInfo& info() const { return *info_; }
  std::string_view name() const { return info_->name; }  // "GPIOB", "TIMER0", "UART1", "SYSCTL"
  std::uint32_t base() const { return info_->apb_base; }
  std::uint32_t size() const { return info_->size; }       // bytes of the register window
  // Peripherals without a clock gate (system control, the core) return false.
  bool gated(ClockGate& gate) const {
    gate = info_->gate;
    return gate.rcgc_offset != 0;
  }

  // `offset` is relative to the window's base; `size` is 1, 2 or 4 bytes.
  // Sub-word accesses are passed through so that a model can treat them as
  // silicon does.
  virtual Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // What a read would return, with none of a read's effects: a data register
  // keeps its FIFO, a flag that clears on read stays set. For debuggers.
  virtual Access peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const = 0;

  // The datasheet name of the register at `offset` ("GPIODATA", "GPTMTAV"),
  // or an empty string when there is none.
  virtual std::string register_name(std::uint32_t offset) const = 0;

  // After a write that answered UnmodelledBits: the bits it set whose
  // function the model does not do, and their datasheet names.
  virtual std::uint32_t unmodelled_bits_set() const { return 0; }
  virtual std::string_view bit_name(std::uint32_t offset, unsigned bit) const {
    (void)offset, (void)bit;
    return {};
  }

  // Back to the state after a power-on reset; pending events are cancelled.
  virtual void reset() = 0;

  // Everything the model keeps beyond its wiring, as plain bytes, and back.
  // load_state() only restores: it calls no listener and schedules nothing
  // (the scheduler's own state brings back the pending events, under the
  // same ids the model holds), so that each part of the board loads alone.
  virtual void save_state(StateWriter& out) const = 0;
  virtual void load_state(StateReader& in) = 0;

  // True when a read of the register at `offset` acts on nothing and shows a
  // value that changes only at a write or at a scheduled event (a flag, a
  // status, a setting; not a running count, not a FIFO). A loop that only
  // polls such registers can be skipped to the next event.
  virtual bool steady(std::uint32_t offset) const {
    (void)offset;
    return false;
  }

 private:
  const chip::PeripheralInfo* info_;
};

// An interrupt request line into the NVIC. Peripheral lines are levels: the
// model asserts it while its masked interrupt status is non-zero.
using IrqLine = std::function<void(bool asserted)>;

// A model's interrupt output: it tells the NVIC only when the level changes,
// as a wire would.
class IrqOutput {
 public:
  explicit IrqOutput(IrqLine line = {}) : line_(std::move(line)) {}
  void drive(bool asserted) {
    if (asserted == level_) return;
    level_ = asserted;
    if (line_) line_(asserted);
  }
  bool level() const { return level_; }
  // The level from a saved state; the line's far end restores its own.
  void restore(bool level) { level_ = level; }

 private:
  IrqLine line_;
  bool level_ = false;
};

// A digital signal watched from outside a model (VCD, histories, the sensor).
// Called with the new level at the current simulated time.
using LevelListener = std::function<void(bool level)>;

}  // namespace sonvel::sim
