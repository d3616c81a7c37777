#include "sonvel/sim/sysctl.hpp"

namespace sonvel::sim {

SystemControl::SystemControl(Scheduler& scheduler, Options options) {
  (void)scheduler;
  (void)options;
}
Access SystemControl::read(std::uint32_t, unsigned, std::uint32_t& value) {
  value = 0;
  return Access::Unmodelled;
}
Access SystemControl::write(std::uint32_t, unsigned, std::uint32_t) { return Access::Unmodelled; }
std::string SystemControl::register_name(std::uint32_t) const { return {}; }
std::uint32_t SystemControl::sysclk_hz() const { return 16'000'000; }
void SystemControl::on_sysclk_change(std::function<void(std::uint32_t)>) {}
bool SystemControl::clocked(const ClockGate&) const { return true; }

}  // namespace sonvel::sim
