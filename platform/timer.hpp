#pragma once
// General-purpose timers: configuration, load, start/stop, the running count,
// timeout interrupts and handler installation.
#include <cstdint>

#include "registers/timer.hpp"

// Timer n's registers, from the one place the register map is written.
inline constexpr std::uint32_t TIMER0_BASE = sonvel::reg::kTimer0Base + 0 * sonvel::reg::kTimerStride;
inline constexpr std::uint32_t TIMER1_BASE = sonvel::reg::kTimer0Base + 1 * sonvel::reg::kTimerStride;

// Timer selectors: TIMER_A, TIMER_B or both. Masked with GPTMCTL they give the
// timer's enable bit (TAEN bit 0, TBEN bit 8).
inline constexpr std::uint32_t TIMER_A = 0x000000ff;
inline constexpr std::uint32_t TIMER_B = 0x0000ff00;
inline constexpr std::uint32_t TIMER_BOTH = 0x0000ffff;

// Configuration words of TimerConfigure, 0xCC00BBAA: CC goes to GPTMCFG, AA
// and BB carry the GPTMTAMR / GPTMTBMR fields in bits 4:0 (mode 1 one-shot,
// 2 periodic; bit 4 counts up). Bit 5 of AA marks a full-width (32-bit)
// configuration, in which timer B is unused.
inline constexpr std::uint32_t TIMER_CFG_ONE_SHOT = 0x00000021;
inline constexpr std::uint32_t TIMER_CFG_PERIODIC = 0x00000022;

// Interrupt sources (GPTMIMR / GPTMRIS / GPTMICR bits).
inline constexpr std::uint32_t TIMER_TIMA_TIMEOUT = 0x00000001;
inline constexpr std::uint32_t TIMER_TIMB_TIMEOUT = 0x00000100;

// Stops the timer(s) and sets the configuration.
void TimerConfigure(std::uint32_t base, std::uint32_t config);
void TimerLoadSet(std::uint32_t base, std::uint32_t timer, std::uint32_t value);
void TimerEnable(std::uint32_t base, std::uint32_t timer);
void TimerDisable(std::uint32_t base, std::uint32_t timer);
void TimerIntEnable(std::uint32_t base, std::uint32_t sources);
void TimerIntDisable(std::uint32_t base, std::uint32_t sources);
void TimerIntClear(std::uint32_t base, std::uint32_t sources);
// The running count of timer A (GPTMTAV) or B (GPTMTBV).
std::uint32_t TimerValueGet(std::uint32_t base, std::uint32_t timer);
// Installs `handler` for the selected timer's interrupt(s) (Timer0A 35) and
// enables it in the NVIC.
void TimerIntRegister(std::uint32_t base, std::uint32_t timer, void (*handler)());
