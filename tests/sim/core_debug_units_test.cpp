// The debug and trace units as the firmware sees them, on the debug_units.S
// test image: the ROM table and identification registers (values from the
// Cortex-M4 TRM and the TM4C123GH6PM datasheet), the DHCSR and FP_CTRL write
// rules, the DWT's counters and the ITM's stimulus ports.
#include <gtest/gtest.h>

#include <string>

#include "core_support.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::sim {
namespace {

std::uint32_t read_word(Harness& h, std::uint32_t address) { return h.call("read_word", {address}); }

TEST(DebugUnits, IdentificationAndRomTableReadAsDocumented) {
  Harness h(test::image("debug_units"));
  struct Case {
    std::uint32_t address, value;
    const char* what;
  };
  const Case cases[] = {
      // ROM table: each entry the component's offset from 0xE00FF000 | 32-bit format | present.
      {0xE00FF000, 0xFFF0F003, "ROM table entry 0: SCS at 0xE000E000"},
      {0xE00FF004, 0xFFF02003, "ROM table entry 1: DWT at 0xE0001000"},
      {0xE00FF008, 0xFFF03003, "ROM table entry 2: FPB at 0xE0002000"},
      {0xE00FF00C, 0xFFF01003, "ROM table entry 3: ITM at 0xE0000000"},
      {0xE00FF010, 0xFFF41003, "ROM table entry 4: TPIU at 0xE0040000"},
      {0xE00FF014, 0xFFF42002, "ROM table entry 5: ETM, not present on this part"},
      {0xE00FF018, 0x00000000, "ROM table end marker"},
      {0xE00FFFCC, 0x00000001, "ROM table MEMTYPE: system memory present"},
      {0xE00FFFD0, 0x04, "ROM table PID4"},
      {0xE00FFFE0, 0xC4, "ROM table PID0"},
      {0xE00FFFE4, 0xB4, "ROM table PID1"},
      {0xE00FFFE8, 0x0B, "ROM table PID2"},
      {0xE00FFFEC, 0x00, "ROM table PID3"},
      {0xE00FFFF0, 0x0D, "ROM table CID0"},
      {0xE00FFFF4, 0x10, "ROM table CID1: class 1, a ROM table"},
      {0xE00FFFF8, 0x05, "ROM table CID2"},
      {0xE00FFFFC, 0xB1, "ROM table CID3"},
      {0xE000EFE0, 0x0C, "SCS PID0"},
      {0xE000EFE8, 0x0B, "SCS PID2"},
      {0xE000EFF4, 0xE0, "SCS CID1: class 14"},
      {0xE0001FE0, 0x02, "DWT PID0"},
      {0xE0001FE8, 0x3B, "DWT PID2"},
      {0xE0002FE0, 0x03, "FPB PID0"},
      {0xE0002FE8, 0x2B, "FPB PID2"},
      {0xE0000FE0, 0x01, "ITM PID0"},
      {0xE0000FE8, 0x3B, "ITM PID2"},
      {0xE0040FE0, 0xA1, "TPIU PID0"},
      {0xE0040FE4, 0xB9, "TPIU PID1"},
      {0xE0040FF4, 0x90, "TPIU CID1: class 9, a CoreSight component"},
      {0xE0040FCC, 0x11, "TPIU DEVTYPE: a trace port"},
      {0xE0001000, 0x40000000, "DWT_CTRL: four comparators, every counter present"},
      {0xE0001038, 0x00000200, "DWT_FUNCTION1: LNK1ENA"},
      {0xE0002000, 0x00000260, "FP_CTRL: six code and two literal comparators, disabled"},
      {0xE0002004, 0x20000000, "FP_REMAP: RMPSPT, remapping into SRAM"},
      {0xE0000FB4, 0x00000003, "ITM_LSR: lock implemented, locked"},
      {0xE0000E80, 0x00000000, "ITM_TCR after reset"},
      {0xE00400F0, 0x00000001, "TPIU_SPPR: SWO Manchester after reset"},
      {0xE0040304, 0x00000102, "TPIU_FFCR after reset"},
      {0xE000EDFC, 0x00000000, "DEMCR after reset"},
      {0xE000ED00, 0x410FC241, "CPUID: Cortex-M4 r0p1"},
      {0x400FE000, 0x18050102, "DID0: version 1, class TM4C123x, revision 7 (major 1, minor 2)"},
      {0x400FE004, 0x10A1606E, "DID1: TM4C123GH6PM, 64-pin LQFP, RoHS, qualified"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_word(h, c.address), c.value) << c.what;
}

TEST(DebugUnits, AbsentComponentIsABusFault) {
  Harness h(test::image("debug_units"));
  try {
    read_word(h, 0xE0041000);
    ADD_FAILURE() << "a read where the ROM table lists no ETM went through";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("0xe0041000"), std::string::npos) << e.what();
  }
}

// DHCSR: S_RESET_ST until the first read after reset, S_RETIRE_ST and
// S_REGRDY while the core runs; a write takes effect only with DBGKEY
// 0xA05F, and the processor cannot set C_DEBUGEN.
TEST(DebugUnits, DhcsrStatusAndDebugKey) {
  Harness h(test::image("debug_units"));
  constexpr std::uint32_t kDhcsr = 0xE000EDF0;
  EXPECT_EQ(read_word(h, kDhcsr), 0x03010000u) << "first read after reset";
  EXPECT_EQ(read_word(h, kDhcsr), 0x01010000u) << "S_RESET_ST cleared by the read";
  h.call("write_word", {kDhcsr, 0x0000000B});
  EXPECT_EQ(read_word(h, kDhcsr), 0x01010000u) << "without the key the write is ignored";
  h.call("write_word", {kDhcsr, 0xA05F000B});
  EXPECT_EQ(read_word(h, kDhcsr), 0x0101000Au) << "with the key C_MASKINTS and C_HALT are written, C_DEBUGEN not";
}

TEST(DebugUnits, FpbEnableNeedsTheKeyBit) {
  Harness h(test::image("debug_units"));
  constexpr std::uint32_t kFpCtrl = 0xE0002000;
  h.call("write_word", {kFpCtrl, 0x1});
  EXPECT_EQ(read_word(h, kFpCtrl), 0x260u) << "ENABLE without KEY";
  h.call("write_word", {kFpCtrl, 0x3});
  EXPECT_EQ(read_word(h, kFpCtrl), 0x261u) << "ENABLE with KEY; KEY reads 0";
  h.call("write_word", {0xE0002008, 0xFFFFFFFF});
  EXPECT_EQ(read_word(h, 0xE0002008), 0xDFFFFFFDu) << "FP_COMP0: REPLACE, COMP and ENABLE";
  h.call("write_word", {0xE0001024, 0xFFFFFFFF});
  EXPECT_EQ(read_word(h, 0xE0001024), 0x1Fu) << "DWT_MASK0";
}

// CYCCNT counts only while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set.
// Its two reads are `ldr; nop x5; muls` apart: LDR 2 cycles (the next
// instruction is not a load or store), NOP 1 each, MULS 1 (Cortex-M4 TRM,
// instruction timings): 8.
TEST(DebugUnits, CyccntCountsTheCyclesBetweenTwoReads) {
  Harness h(test::image("debug_units"));
  struct Case {
    std::uint32_t demcr, ctrl, delta;
    const char* what;
  };
  const Case cases[] = {
      {0x01000000, 0x40000001, 8, "TRCENA and CYCCNTENA"},
      {0x00000000, 0x40000001, 0, "CYCCNTENA without TRCENA"},
      {0x01000000, 0x40000000, 0, "TRCENA without CYCCNTENA"},
      {0x01000000, 0x40000001, 8, "both again"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.call("cyccnt_delta", {c.demcr, c.ctrl}), c.delta) << c.what;
}

TEST(DebugUnits, CyccntTakesAWriteAndWraps) {
  Harness h(test::image("debug_units"));
  constexpr std::uint32_t kCyccnt = 0xE0001004;
  h.call("write_word", {kCyccnt, 0xFFFFFFFC});
  EXPECT_EQ(read_word(h, kCyccnt), 0xFFFFFFFCu) << "stopped, it keeps what was written";
  // Counting from 0xFFFFFFFC, the 8 cycles between the reads cross 2^32.
  EXPECT_EQ(h.call("cyccnt_delta", {0x01000000, 0x40000001}), 8u);
  EXPECT_LT(read_word(h, kCyccnt), 0x1000u) << "wrapped past 0";
}

// EXCCNT over one interrupt: entry 12 cycles and return 10 (Cortex-M4 TRM,
// exception timing), nothing else of the handler's.
TEST(DebugUnits, ExccntCountsEntryAndReturn) {
  Harness h(test::image("debug_units"));
  EXPECT_EQ(h.call("exccnt_over_irq"), 22u);
}

// SLEEPCNT over a WFI that SysTick ends: every cycle between the two reads
// that is not one of the 35 the image counts awake (its comment) is asleep.
TEST(DebugUnits, SleepcntCountsTheCyclesAsleep) {
  Harness h(test::image("debug_units"));
  const std::uint32_t both = h.call("sleepcnt_over_wfi");
  const std::uint32_t between = both >> 8, sleepcnt = both & 0xFF;
  ASSERT_GT(between, 1000u) << "it slept through the SysTick period";
  EXPECT_EQ(sleepcnt, (between - 35) & 0xFF);
}

struct StimulusCase {
  bool unlock;
  std::string port0, port2;
  const char* what;
};

TEST(DebugUnits, ItmSendsWhatItsEnabledPortsAreWritten) {
  const StimulusCase cases[] = {
      {true, "hiOK!!\r\n", "x", "unlocked: TCR and TER take the writes"},
      {false, "", "", "locked: TCR and TER ignore the writes, no port is enabled"},
  };
  for (const StimulusCase& c : cases) {
    Harness h(test::image("debug_units"));
    std::string port[3];
    h.board().itm().on_stimulus([&](unsigned n, const std::uint8_t* bytes, unsigned size) {
      ASSERT_LT(n, 3u);
      port[n].append(reinterpret_cast<const char*>(bytes), size);
    });
    EXPECT_EQ(h.call("itm_write", {c.unlock ? 1u : 0u}), 1u) << c.what << ": FIFOREADY";
    EXPECT_EQ(port[0], c.port0) << c.what;
    EXPECT_EQ(port[1], "") << c.what << ": port 1 is not enabled";
    EXPECT_EQ(port[2], c.port2) << c.what;
  }
}

}  // namespace
}  // namespace sonvel::sim
