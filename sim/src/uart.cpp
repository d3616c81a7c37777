#include "sonvel/sim/uart.hpp"

namespace sonvel::sim {

Uart::Uart(unsigned, Scheduler&, const SystemControl&, IrqLine) {}
std::string_view Uart::name() const { return "UART"; }
std::uint32_t Uart::base() const { return 0x4000C000; }
Access Uart::read(std::uint32_t, unsigned, std::uint32_t& value) {
  value = 0;
  return Access::Unmodelled;
}
Access Uart::write(std::uint32_t, unsigned, std::uint32_t) { return Access::Unmodelled; }
std::string Uart::register_name(std::uint32_t) const { return {}; }
bool Uart::gated(ClockGate&) const { return false; }
void Uart::on_tx_level(LevelListener) {}
void Uart::on_byte(std::function<void(std::uint8_t, Picos)>) {}

}  // namespace sonvel::sim
