#include "sonvel/sim/sensor.hpp"

#include <stdexcept>

namespace sonvel::sim {

SensorFault parse_sensor_fault(std::string_view) { return SensorFault::None; }
double SensorConfig::us_per_inch() const { return 148.0; }
UltrasonicSensor::UltrasonicSensor(Scheduler&, SensorConfig, Scene) {}
void UltrasonicSensor::on_trigger(bool) {}
void UltrasonicSensor::connect_echo(LevelListener) {}
void UltrasonicSensor::set_enabled(bool) {}
std::uint64_t UltrasonicSensor::measurements() const { return 0; }

}  // namespace sonvel::sim
