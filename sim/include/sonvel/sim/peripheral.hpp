#pragma once
// The contract between the bus and every memory-mapped peripheral model.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace sonvel::sim {

// What an access found at its address.
enum class Access {
  Ok,          // a modelled register: the model did what silicon does
  Unmodelled,  // a register the chip has that we do not model: reads 0, writes are dropped,
               // and the bus reports it once per register with its address and PC
  NoRegister,  // no register at this address: the bus raises a bus fault, as silicon does
};

// Run-mode clock gate of a peripheral: the bit `bit` of the RCGC register at
// offset `rcgc_offset` of the system control block (RCGCGPIO is 0x608, RCGCTIMER
// 0x604, RCGCUART 0x618). The matching ready bit is at rcgc_offset + 0x400 (PRxxx).
struct ClockGate {
  std::uint32_t rcgc_offset = 0;
  unsigned bit = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual std::string_view name() const = 0;  // "GPIOB", "TIMER0", "UART1", "SYSCTL"
  virtual std::uint32_t base() const = 0;
  virtual std::uint32_t size() const = 0;     // bytes of the register window

  // `offset` is relative to base(); `size` is 1, 2 or 4 bytes. Sub-word accesses
  // are passed through so that a model can treat them as silicon does.
  virtual Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

  // The datasheet name of the register at `offset` ("GPIODATA", "GPTMTAV"),
  // or an empty string when there is none.
  virtual std::string register_name(std::uint32_t offset) const = 0;

  // Peripherals without a clock gate (system control, the core) return false.
  virtual bool gated(ClockGate& gate) const {
    (void)gate;
    return false;
  }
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

 private:
  IrqLine line_;
  bool level_ = false;
};

// A digital signal watched from outside a model (VCD, histories, the sensor).
// Called with the new level at the current simulated time.
using LevelListener = std::function<void(bool level)>;

}  // namespace sonvel::sim
