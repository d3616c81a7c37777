#pragma once
// The Trace Port Interface Unit (0xE0040000; Cortex-M4 TRM, TPIU): the
// registers a debugger sets up SWO output with (port size, clock prescaler,
// pin protocol, formatter) read and write as on the chip; nothing is
// serialised: the ITM's output goes straight to its listeners.
#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

namespace tpiu {
inline constexpr std::uint32_t SSPSR = 0x000, CSPSR = 0x004, ACPR = 0x010, SPPR = 0x0F0, FFSR = 0x300,
                               FFCR = 0x304, FSCR = 0x308, DEVID = 0xFC8, DEVTYPE = 0xFCC;
}  // namespace tpiu

class Tpiu : public RegisterModel {
 public:
  Tpiu();
};

}  // namespace sonvel::sim
