/*
 * Turns on both context-saving enables in one read-modify-write of FPCC.
 */
#include "fpu.hpp"

#include "registers/fpu.hpp"

using namespace sonvel::reg;

void FPULazyStackingEnable() { fpu().FPCC = fpu().FPCC | kFpccAspen | kFpccLspen; }
