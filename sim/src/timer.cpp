#include "sonvel/sim/timer.hpp"

namespace sonvel::sim {

GpTimer::GpTimer(unsigned, Scheduler&, const SystemControl&, IrqLine) {}
std::string_view GpTimer::name() const { return "TIMER"; }
std::uint32_t GpTimer::base() const { return 0x40030000; }
Access GpTimer::read(std::uint32_t, unsigned, std::uint32_t& value) {
  value = 0;
  return Access::Unmodelled;
}
Access GpTimer::write(std::uint32_t, unsigned, std::uint32_t) { return Access::Unmodelled; }
std::string GpTimer::register_name(std::uint32_t) const { return {}; }
bool GpTimer::gated(ClockGate&) const { return false; }

}  // namespace sonvel::sim
