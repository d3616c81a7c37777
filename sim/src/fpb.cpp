#include "sonvel/sim/fpb.hpp"

namespace sonvel::sim {
namespace {

using namespace fpb;

// FP_CTRL: NUM_CODE = 6 in [7:4] (and 0 in [14:12]), NUM_LIT = 2 in [11:8], REV 0.
constexpr std::uint32_t kCtrlReset = 0x00000260;
// FP_COMPn: REPLACE [31:30], COMP [28:2], ENABLE [0].
constexpr std::uint32_t kCompWritable = 0xDFFFFFFD;

constexpr RegisterDecl kOwn[] = {
    {FP_CTRL, "FP_CTRL", kCtrlReset, RegAccess::RW, 0},
    {FP_REMAP, "FP_REMAP", 0, RegAccess::RW, 0x1FFFFFE0},
    {FP_COMP0, "FP_COMP", 0, RegAccess::RW, kCompWritable, 0, 8},
};
// Cortex-M4 TRM, FPB identification: part 0x003, revision 2.
constexpr auto kRegisters = with_coresight_ids(kOwn, 0x04002BB003, 0xB105E00D);

constexpr unsigned kCtrl = slot_of(kRegisters, "FP_CTRL");
constexpr unsigned kRemap = slot_of(kRegisters, "FP_REMAP");

}  // namespace

Fpb::Fpb() : RegisterModel(chip::kFpb, kRegisters) {}

std::uint32_t Fpb::value_of(const Hit& hit) const {
  if (hit.slot == kRemap) return kRmpspt | stored(kRemap);
  return stored(hit.slot);
}

void Fpb::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  if (hit.slot == kCtrl && (w.mask & 0xFF) == 0xFF && (w.value & kKey) != 0)
    stored(kCtrl) = (before & ~kEnable) | (w.value & kEnable);
}

}  // namespace sonvel::sim
