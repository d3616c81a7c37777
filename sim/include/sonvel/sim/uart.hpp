#pragma once
// UART0 (0x4000C000) and UART1 (0x4000D000): baud from IBRD/FBRD and the clock
// that UARTCC selects (system clock or 16 MHz PIOSC), 8N1 framing, a 16-entry
// transmit FIFO that drains at the line rate, the FR flags, and the TX pin's
// level bit by bit.
//
// Timing: a bit lasts 16 * (IBRD + FBRD/64) periods of the UART clock (8 with
// UARTCTL.HSE), with the divisor latched by the last UARTLCRH write. A byte's
// frame starts when the transmitter takes it: at once if the line is idle, or
// right after the previous frame's stop bit(s). The clock is sampled at the
// start of each frame. A write to a full FIFO is lost, as on silicon (counted in
// dropped_writes()).
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class Uart : public Peripheral {
 public:
  // index 0..7; base 0x4000C000 + index * 0x1000; gate RCGCUART bit index.
  Uart(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine irq);

  std::string_view name() const override;
  std::uint32_t base() const override;
  std::uint32_t size() const override { return 0x1000; }
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;
  bool gated(ClockGate& gate) const override;

  // The TX line, idle high, at every bit boundary where it changes. A new
  // listener is called once at once with the present level, so that a pin
  // wired to it starts from the idle level. Listeners accumulate.
  void on_tx_level(LevelListener listener);
  // Each byte as it goes on the wire, at the time its start bit begins.
  void on_byte(std::function<void(std::uint8_t byte, Picos start)> listener);

  bool tx_level() const { return line_level_; }
  // Bytes written to UARTDR while the transmit FIFO was full (lost).
  std::uint64_t dropped_writes() const { return dropped_; }
  // The length of one bit with the latched divisor and the clock now; 0 if the
  // UART has no usable divisor or clock.
  Picos bit_time() const;

 private:
  std::size_t capacity() const;  // 16 with the FIFOs enabled, else the 1-entry holding register
  std::size_t tx_threshold() const;
  std::uint32_t uart_clock_hz() const;
  std::uint32_t flags() const;
  void try_start();
  void start_frame();
  void bit_boundary();
  void set_line(bool level);
  void after_pop(std::size_t level_before);
  void update_irq();

  unsigned index_;
  Scheduler& scheduler_;
  const SystemControl& clock_;
  IrqOutput irq_;

  std::uint32_t ilpr_ = 0;
  std::uint32_t ibrd_ = 0;
  std::uint32_t fbrd_ = 0;
  std::uint32_t lcrh_ = 0;
  std::uint32_t ctl_ = 0x300;  // TXE and RXE set at reset
  std::uint32_t ifls_ = 0x12;
  std::uint32_t im_ = 0;
  std::uint32_t ris_ = 0;
  std::uint32_t dmactl_ = 0;
  std::uint32_t cc_ = 0;
  std::uint32_t latched_ibrd_ = 0;
  std::uint32_t latched_fbrd_ = 0;

  std::deque<std::uint8_t> fifo_;
  bool shifting_ = false;
  std::vector<bool> frame_;  // levels of the frame being sent, start bit first
  std::size_t bit_index_ = 0;
  Picos frame_start_ = 0;
  std::uint64_t bit_numerator_ = 0;  // bit time of this frame = numerator / denominator seconds
  std::uint64_t bit_denominator_ = 1;
  Scheduler::EventId bit_event_ = 0;
  bool line_level_ = true;
  std::uint64_t dropped_ = 0;

  std::vector<LevelListener> level_listeners_;
  std::vector<std::function<void(std::uint8_t, Picos)>> byte_listeners_;
};

}  // namespace sonvel::sim
