#pragma once
// The MMIO trace: one line per register access that reached a model, as a
// listener of the bus, so the bus itself only sends accesses out.
//
//   <s>.<9 digits of ns> <pc> <R|W> <address> <peripheral> <register|-> <value> [<function+offset>]
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvel/sim/run.hpp"

namespace sonvel::sim {

class Bus;
class Peripheral;

class MmioTrace {
 public:
  // The models these names choose: a model's name ("UART1", "TIMER0",
  // "SYSCTL", "SCS") or a family ("GPIO", "TIMER", "UART"), in any case.
  // Throws std::invalid_argument naming the models there are when a name
  // matches none.
  static std::vector<const Peripheral*> choose(const Bus& bus, const std::vector<std::string>& names);

  // Writes to `out` (which the caller owns) every access from now on to the
  // models in `only` (empty: every model).
  MmioTrace(Bus& bus, std::FILE* out, std::vector<const Peripheral*> only = {});
  MmioTrace(const MmioTrace&) = delete;
  MmioTrace& operator=(const MmioTrace&) = delete;

 private:
  void line(const MmioAccess& access);

  Bus& bus_;
  std::FILE* out_;
  std::vector<const Peripheral*> only_;  // empty: every model
};

}  // namespace sonvel::sim
