#include "sonvel/sim/tpiu.hpp"

namespace sonvel::sim {
namespace {

using namespace tpiu;

constexpr RegisterDecl kOwn[] = {
    {SSPSR, "SSPSR", 0x0000000B, RegAccess::RO},  // port widths 1, 2 and 4
    {CSPSR, "CSPSR", 0x00000001, RegAccess::RW},  // width 1
    {ACPR, "ACPR", 0, RegAccess::RW, 0x1FFF},     // SWO clock = trace clock / (PRESCALER + 1)
    {SPPR, "SPPR", 0x00000001, RegAccess::RW, 0x3},  // 0 parallel, 1 SWO Manchester, 2 SWO NRZ
    {FFSR, "FFSR", 0x00000008, RegAccess::RO},    // FtNonStop
    {FFCR, "FFCR", 0x00000102, RegAccess::RW, 0x102},  // TrigIn, EnFCont
    {FSCR, "FSCR", 0, RegAccess::RO},
    {0xEE8, "TRIGGER", 0, RegAccess::Unmodelled},
    {0xEEC, "FIFO0", 0, RegAccess::Unmodelled},
    {0xEF0, "ITATBCTR2", 0, RegAccess::Unmodelled},
    {0xEF8, "ITATBCTR0", 0, RegAccess::Unmodelled},
    {0xEFC, "FIFO1", 0, RegAccess::Unmodelled},
    {0xF00, "ITCTRL", 0, RegAccess::Unmodelled},
    {0xFA0, "CLAIMSET", 0, RegAccess::Unmodelled},
    {0xFA4, "CLAIMCLR", 0, RegAccess::Unmodelled},
    {DEVID, "DEVID", 0x00000CA1, RegAccess::RO},   // NRZ and Manchester SWO, asynchronous clock
    {DEVTYPE, "DEVTYPE", 0x00000011, RegAccess::RO},  // a trace sink: a port
};
// Cortex-M4 TRM, TPIU identification: part 0x9A1.
constexpr auto kRegisters = with_coresight_ids(kOwn, 0x04000BB9A1, 0xB105900D);

}  // namespace

Tpiu::Tpiu() : RegisterModel(chip::kTpiu, kRegisters) {}

}  // namespace sonvel::sim
