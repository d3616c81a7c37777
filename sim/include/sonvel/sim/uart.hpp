#pragma once
// UART0 (0x4000C000) and UART1 (0x4000D000): baud from IBRD/FBRD and the clock
// that UARTCC selects (system clock or 16 MHz PIOSC), 5-8 data bits, parity
// and stop bits from UARTLCRH; a 16-entry transmit FIFO that drains at the
// line rate and the TX line bit by bit; a 16-entry receive FIFO filled from
// the RX line, sampled in the middle of each bit at the configured rate, with
// framing, parity, break and overrun errors; the FR flags and the transmit,
// receive, receive-timeout and error interrupts.
//
// Timing: a bit lasts 16 * (IBRD + FBRD/64) periods of the UART clock (8 with
// UARTCTL.HSE), with the divisor latched by the last UARTLCRH write. A byte's
// frame starts when the transmitter takes it: at once if the line is idle, or
// right after the previous frame's stop bit(s). The clock is sampled at the
// start of each frame. A write to a full FIFO is lost, as on silicon (counted in
// dropped_writes()). A received character enters the receive FIFO at the
// middle of its stop bit; the receive timeout comes 512 periods of the 16x (or
// 8x) sample clock, 32 bit times, after the last character with the FIFO not empty.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sonvel/sim/registers.hpp"
#include "sonvel/sim/serial.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class Uart : public RegisterModel, public EventTarget {
 public:
  enum Event : unsigned { kBitBoundary, kReceiveTimeout };
  void on_event(unsigned what, std::uint64_t arg) override;
  std::string event_target_name() const override { return std::string(name()); }
  // index 0 or 1: window, gate and interrupt from the chip table.
  Uart(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine irq);

  void reset() override;
  // This UART and its receiver, whose events a saved queue names.
  std::vector<EventTarget*> event_targets() { return {this, &receiver_}; }
  void save_state(StateWriter& out) const override;
  void load_state(StateReader& in) override;

  // The TX line, idle high, at every bit boundary where it changes. A new
  // listener is called once at once with the present level, so that a pin
  // wired to it starts from the idle level. Listeners accumulate.
  void on_tx_level(LevelListener listener);
  // Each byte as the transmitter takes it, at the time its start bit begins
  // (the peripheral's own view; a terminal sees the pin, see Board).
  void on_byte(std::function<void(std::uint8_t byte, Picos start)> listener);
  // The RX line's level at now() (what reaches the UART through the pin mux).
  void set_rx_line(bool level);

  bool tx_level() const { return line_level_; }
  // Bytes written to UARTDR while the transmit FIFO was full (lost).
  std::uint64_t dropped_writes() const { return dropped_; }
  // The length of one bit with the latched divisor and the clock now; 0 if the
  // UART has no usable divisor or clock.
  Picos bit_time() const;
  // The frame format the UART sends and receives now; nullopt without a usable
  // divisor or clock.
  std::optional<SerialFormat> format() const;

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  bool steady_value(const Hit& hit) const override;
  void after_read(const Hit& hit) override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;

  std::uint32_t reg(unsigned slot) const { return stored(slot); }
  std::size_t capacity() const;  // 16 with the FIFOs enabled, else the 1-entry holding register
  std::size_t tx_threshold() const;
  std::size_t rx_threshold() const;
  std::uint32_t uart_clock_hz() const;
  std::uint32_t flags() const;
  void try_start();
  void start_frame();
  void bit_boundary();
  void schedule_next_change(std::size_t bit);
  void set_line(bool level);
  void after_pop(std::size_t level_before);
  void receive(const SerialFrame& frame);
  void pop_rx();
  void update_rx_level();
  void update_irq();

  Scheduler& scheduler_;
  const SystemControl& clock_;
  IrqOutput irq_;

  std::uint32_t ris_ = 0;
  std::uint32_t rsr_ = 0;
  std::uint32_t latched_ibrd_ = 0;
  std::uint32_t latched_fbrd_ = 0;

  std::deque<std::uint8_t> fifo_;
  bool shifting_ = false;
  std::vector<bool> frame_;  // levels of the frame being sent, start bit first
  std::size_t bit_index_ = 0;  // the bit whose start the pending event marks
  Picos frame_start_ = 0;
  SerialFormat tx_format_;
  Scheduler::EventId bit_event_ = 0;
  bool line_level_ = true;
  std::uint64_t dropped_ = 0;

  SerialReceiver receiver_;
  std::deque<std::uint16_t> rx_fifo_;  // data in bits 7:0, FE PE BE OE in bits 8-11
  bool overrun_pending_ = false;       // the next character in carries OE
  Scheduler::EventId timeout_event_ = 0;

  std::vector<LevelListener> level_listeners_;
  std::vector<std::function<void(std::uint8_t, Picos)>> byte_listeners_;
};

}  // namespace sonvel::sim
