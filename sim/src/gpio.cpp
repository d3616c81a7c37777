#include "sonvel/sim/gpio.hpp"

namespace sonvel::sim {

GpioPort::GpioPort(char, Scheduler&, IrqLine) {}
std::uint32_t GpioPort::base_of(char) { return 0x40004000; }
std::string_view GpioPort::name() const { return "GPIO"; }
std::uint32_t GpioPort::base() const { return 0x40004000; }
Access GpioPort::read(std::uint32_t, unsigned, std::uint32_t& value) {
  value = 0;
  return Access::Unmodelled;
}
Access GpioPort::write(std::uint32_t, unsigned, std::uint32_t) { return Access::Unmodelled; }
std::string GpioPort::register_name(std::uint32_t) const { return {}; }
bool GpioPort::gated(ClockGate&) const { return false; }
void GpioPort::drive_input(unsigned, bool) {}
void GpioPort::set_alternate_output(unsigned, bool) {}
bool GpioPort::pin_level(unsigned) const { return false; }
void GpioPort::on_pin_change(unsigned, LevelListener) {}

}  // namespace sonvel::sim
