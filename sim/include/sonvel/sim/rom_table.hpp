#pragma once
// The processor's ROM table (0xE00FF000; Cortex-M4 TRM, ROM table): one
// entry per debug component, each the component's offset from the table
// with bit 0 set when it is present and bit 1 (32-bit format) set; this part
// has the SCS, DWT, FPB, ITM and TPIU, and no ETM (its entry reads with
// bit 0 clear). MEMTYPE shows system memory reachable on the bus.
#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

class RomTable : public RegisterModel {
 public:
  RomTable();
};

}  // namespace sonvel::sim
