#pragma once
// The ROM_ names the firmware calls. On silicon they would reach the copy of
// the driver library in the boot ROM through its API table; this image has no
// ROM copy to rely on, so each one is an inline call of the copy linked into
// the image, with the same effect. Being always inlined, no ROM_ symbol exists
// in any object: a caller's object refers to the linked operation itself.
#include <cstdint>

#include "fpu.hpp"
#include "interrupt.hpp"
#include "sysctl.hpp"
#include "timer.hpp"

#define SONVEL_ROM_CALL [[gnu::always_inline]] inline

SONVEL_ROM_CALL void ROM_FPULazyStackingEnable() { FPULazyStackingEnable(); }
SONVEL_ROM_CALL void ROM_SysCtlDelay(std::uint32_t count) { SysCtlDelay(count); }
SONVEL_ROM_CALL void ROM_SysCtlPeripheralEnable(std::uint32_t peripheral) { SysCtlPeripheralEnable(peripheral); }
SONVEL_ROM_CALL void ROM_IntMasterEnable() { IntMasterEnable(); }
SONVEL_ROM_CALL void ROM_IntEnable(std::uint32_t interrupt) { IntEnable(interrupt); }
SONVEL_ROM_CALL void ROM_TimerConfigure(std::uint32_t base, std::uint32_t config) { TimerConfigure(base, config); }
SONVEL_ROM_CALL void ROM_TimerLoadSet(std::uint32_t base, std::uint32_t timer, std::uint32_t value) {
  TimerLoadSet(base, timer, value);
}
SONVEL_ROM_CALL void ROM_TimerEnable(std::uint32_t base, std::uint32_t timer) { TimerEnable(base, timer); }
SONVEL_ROM_CALL void ROM_TimerDisable(std::uint32_t base, std::uint32_t timer) { TimerDisable(base, timer); }
SONVEL_ROM_CALL void ROM_TimerIntEnable(std::uint32_t base, std::uint32_t sources) { TimerIntEnable(base, sources); }
SONVEL_ROM_CALL void ROM_TimerIntDisable(std::uint32_t base, std::uint32_t sources) { TimerIntDisable(base, sources); }
SONVEL_ROM_CALL void ROM_TimerIntClear(std::uint32_t base, std::uint32_t sources) { TimerIntClear(base, sources); }

#undef SONVEL_ROM_CALL
