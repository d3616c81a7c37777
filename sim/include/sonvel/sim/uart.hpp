#pragma once
// UART0 (0x4000C000) and UART1 (0x4000D000): baud from IBRD/FBRD and the clock
// that UARTCC selects (system clock or 16 MHz PIOSC), 8N1 framing, a 16-entry
// transmit FIFO that drains at the line rate, the FR flags, and the TX pin's
// level bit by bit.
#include <cstdint>
#include <functional>
#include <string>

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

  // The TX line, idle high, at every bit boundary where it changes.
  void on_tx_level(LevelListener listener);
  // Each byte as it goes on the wire, at the time its start bit begins.
  void on_byte(std::function<void(std::uint8_t byte, Picos start)> listener);

 private:
  // State: the model's own members (the interface above is what the board uses).
};

}  // namespace sonvel::sim
