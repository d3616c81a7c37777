// The Cortex-M4 instruction timing table, row by row, measured on the
// simulated board: each sequence of timing_table.S runs between two reads of
// the DWT's cycle counter. Expected cycles are worked from the Cortex-M4
// TRM's instruction timings and its notes on load/store pipelining (zero
// wait states; P, the refill after a taken branch, 1 for targets from the
// encoding or a register, 3 for targets loaded from memory).
#include <gtest/gtest.h>

#include <string>

#include "core_support.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::sim {
namespace {

struct Row {
  const char* sequence;  // the timed_* function
  std::uint32_t cycles;
  const char* rule;
};

const Row kRows[] = {
    {"nop", 1, "NOP 1"},
    {"ldr", 2, "LDR 2"},
    {"ldr_ldr", 3, "LDR; LDR: the second pipelines, N + 1"},
    {"ldr_ldr_ldr", 4, "three LDRs: N + 1"},
    {"ldr_dependent_ldr", 4, "LDR r4; LDR [r4]: the address needs the loaded register, no pipelining"},
    {"ldr_literal_ldr_literal", 3, "two literal LDRs pipeline (the fetch contention cycle taken as 0)"},
    {"ldrb_ldrh", 3, "LDRB; LDRH pipeline as LDRs do"},
    {"ldr_str_imm", 3, "LDR 2; STR immediate 1"},
    {"ldr_str_reg", 3, "LDR 2; STR register offset pipelined after it, 1"},
    {"str_imm", 1, "STR Rx, [Ry, #imm] is always one cycle"},
    {"str_imm_str_imm", 2, "two STR immediate, 1 each"},
    {"str_reg", 2, "STR register offset 2"},
    {"str_ldr", 3, "STR 1; nothing pipelines after a store: LDR 2"},
    {"ldm3", 4, "LDM of three: 1 + N"},
    {"ldr_ldm3", 6, "LDR 2; LDM does not pipeline with its neighbours: 1 + N"},
    {"push2_pop2", 6, "PUSH of two 1 + N, POP of two 1 + N"},
    {"ldrd", 3, "LDRD 1 + N"},
    {"strd", 3, "STRD 1 + N"},
    {"b_taken", 2, "B 1 + P"},
    {"bne_not_taken", 2, "CMP 1; B<c> not taken 1"},
    {"beq_taken", 3, "CMP 1; B<c> taken 1 + P, over a NOP"},
    {"cbz_taken", 2, "CBZ taken 1 + P, over a NOP"},
    {"bl_bx", 4, "BL 1 + P; BX LR 1 + P"},
    {"bl_push_pop_pc", 9, "BL 1 + P; PUSH {lr} 1 + N; POP {pc} 1 + N + P, P 3"},
    {"ldr_pc", 5, "LDR PC 2 + P, P 3"},
    {"tbb", 6, "TBB: load 2, add 1, reload 3"},
    {"muls", 1, "MUL 1"},
    {"mla", 1, "MLA 1"},
    {"umull", 1, "UMULL 1"},
    {"smlal", 1, "SMLAL 1"},
    {"udiv", 7, "UDIV 2 to 12: 7 chosen, the operands not looked at"},
    {"dmb_dsb_isb", 4, "DMB 1 + B, DSB 1 + B (B 0), ISB 1 + P"},
    {"vldr_single", 2, "VLDR.32 1 + N"},
    {"vldr_double", 3, "VLDR.64 1 + N, N two words"},
    {"vstr_single", 2, "VSTR.32 1 + N"},
    {"vldm4", 5, "VLDM of four singles 1 + N"},
    {"vpush4_vpop4", 10, "VPUSH of four 1 + N, VPOP of four 1 + N"},
    {"vadd_vmul", 2, "VADD.F32 1, VMUL.F32 1"},
    {"vmla", 3, "VMLA.F32 3"},
    {"vdiv", 14, "VDIV.F32 14"},
    {"vsqrt", 14, "VSQRT.F32 14"},
    {"vmov_core_pair", 2, "VMOV of two core registers to two singles 2"},
};

TEST(TimingTable, EveryRowCostsWhatTheTrmSays) {
  Harness h(test::image("timing_table"));
  h.call("prepare");
  for (const Row& row : kRows)
    EXPECT_EQ(h.call(std::string("timed_") + row.sequence), row.cycles) << row.sequence << ": " << row.rule;
}

}  // namespace
}  // namespace sonvel::sim
