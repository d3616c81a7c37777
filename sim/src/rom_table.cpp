#include "sonvel/sim/rom_table.hpp"

namespace sonvel::sim {
namespace {

// An entry for the component at `address`: its offset from the table, with
// the 32-bit format bit and, when present, the present bit.
constexpr std::uint32_t entry(std::uint32_t address, bool present) {
  return ((address - chip::kRomTable.apb_base) & 0xFFFFF000u) | 0x2u | (present ? 0x1u : 0x0u);
}

constexpr RegisterDecl kOwn[] = {
    {0x000, "SCS", entry(0xE000E000, true), RegAccess::RO},
    {0x004, "DWT", entry(chip::kDwt.apb_base, true), RegAccess::RO},
    {0x008, "FPB", entry(chip::kFpb.apb_base, true), RegAccess::RO},
    {0x00C, "ITM", entry(chip::kItm.apb_base, true), RegAccess::RO},
    {0x010, "TPIU", entry(chip::kTpiu.apb_base, true), RegAccess::RO},
    {0x014, "ETM", entry(0xE0041000, false), RegAccess::RO},
    {0x018, "END", 0, RegAccess::RO},
    {0xFCC, "MEMTYPE", 0x00000001, RegAccess::RO},
};
// Cortex-M4 TRM, ROM table identification: part 0x4C4.
constexpr auto kRegisters = with_coresight_ids(kOwn, 0x04000BB4C4, 0xB105100D);

}  // namespace

RomTable::RomTable() : RegisterModel(chip::kRomTable, kRegisters) {}

}  // namespace sonvel::sim
