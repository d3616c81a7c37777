#pragma once
// Test harness: the simulated board driven from a test. Loads an image, runs it
// to a symbol or for a time, reads and writes firmware variables by name, calls
// firmware functions, raises interrupts, drives pins at chosen times and reads
// back what came out. Used from GoogleTest and from the report tool.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/core_reg.hpp"
#include "sonvel/sim/run.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

// What a test sets about the board: the board's own options.
using HarnessOptions = BoardOptions;

class Harness {
 public:
  explicit Harness(const std::string& elf_path, HarnessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // --- running (each returns why it stopped) ---
  StopInfo run_for(double seconds);
  StopInfo run_to(std::string_view symbol, double timeout_s = 10.0);
  StopInfo run_until(const std::function<bool()>& condition, double timeout_s);
  // One instruction (StopReason::Step), or the entry of an exception taken before it.
  StopInfo step();
  Picos now() const;
  double now_s() const;
  const StopInfo& last_stop() const;

  // --- symbols and memory (names as in the source; C++ names are demangled and
  //     match without their parameter list; throws std::out_of_range if absent) ---
  std::uint32_t symbol(std::string_view name) const;
  std::uint32_t symbol_size(std::string_view name) const;
  bool has_symbol(std::string_view name) const;
  std::uint32_t read32(std::uint32_t address) const;
  std::uint8_t read8(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  void write8(std::uint32_t address, std::uint8_t value);
  std::uint32_t var(std::string_view name) const { return read32(symbol(name)); }
  void set_var(std::string_view name, std::uint32_t value) { write32(symbol(name), value); }

  // --- calls: the function runs with r0-r3 = args, the 5th to 8th on the stack (AAPCS), and LR = a sentinel;
  //     interrupts are taken as usual meanwhile. The caller's registers are restored
  //     afterwards, so a test may call at any stop. Returns r0. Throws
  //     std::runtime_error if it does not return within timeout_s (simulated). ---
  std::uint32_t call(std::string_view function, const std::vector<std::uint32_t>& args = {},
                     double timeout_s = 1.0);
  // Runs the processor in an idle loop in thread mode for `seconds` (simulated),
  // so that pending interrupts are taken; the caller's registers are restored.
  void idle_for(double seconds);

  // --- interrupts and core state ---
  void raise_irq(unsigned irq);                 // set pending in the NVIC
  std::uint32_t reg(CoreReg r) const;
  std::uint32_t peek(std::uint32_t address);    // a register or memory word, no side effects on peripherals' state where silicon has none, not traced
  std::uint32_t system_clock_hz() const;
  std::uint64_t cycles() const;                 // processor cycles since reset
  const std::vector<ExceptionRecord>& exceptions() const;
  void on_mmio(std::function<void(const MmioAccess&)> listener);

  // --- pins: port 'A'..'F', pin 0..7 ---
  // Drives the pin's input level at absolute simulated time t (>= now()).
  void drive_pin(char port, unsigned pin, double t_s, bool level);
  bool pin_level(char port, unsigned pin) const;
  // Every change of the watched pins (PB1, PB4, PB5, PF1 always; others after watch_pin).
  void watch_pin(char port, unsigned pin);
  const std::vector<Edge>& pin_history(char port, unsigned pin) const;

  // --- console (UART1) ---
  const std::vector<ConsoleByte>& console() const;
  std::string console_text() const;

  Board& board();

 private:
  struct State;
  std::unique_ptr<Board> board_;
  std::unique_ptr<State> state_;  // histories, console, last stop
};

}  // namespace sonvel::sim
