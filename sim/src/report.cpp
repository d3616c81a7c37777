#include "sonvel/sim/report.hpp"

namespace sonvel::sim {

std::optional<Stats> stats_of(std::vector<double>) { return std::nullopt; }
void RunReport::console_byte(Picos, std::uint8_t) {}
void RunReport::led_edge(Picos, bool) {}
void RunReport::trigger_edge(Picos, bool) {}
void RunReport::set_run(double simulated_s, double wall_s, const std::string& stopped) {
  simulated_s_ = simulated_s;
  wall_s_ = wall_s;
  stopped_ = stopped;
}
std::optional<double> RunReport::banner_s() const { return std::nullopt; }
std::optional<double> RunReport::led_on_s() const { return std::nullopt; }
std::optional<double> RunReport::led_off_s() const { return std::nullopt; }
std::optional<Stats> RunReport::cycle_s() const { return std::nullopt; }
std::optional<Stats> RunReport::trigger_high_us() const { return std::nullopt; }
std::string RunReport::json() const { return "{}\n"; }
void RunReport::parse_line_bytes(Picos, std::uint8_t) {}

}  // namespace sonvel::sim
