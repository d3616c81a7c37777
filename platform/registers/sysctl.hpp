#pragma once
// System control registers of the TM4C123GH6PM (base 0x400FE000), as in the
// datasheet's system control register map: clocking, the raw interrupt status
// of the oscillators and PLL, and the three peripheral families (present PPxxx
// at 0x300, run-mode clock gating RCGCxxx at 0x600, ready PRxxx at 0xA00), which
// share one layout: the word at family base + n serves the same peripheral class
// in each. Registers this layer does not use are left as unused gaps.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct SysCtlRegs {
  volatile std::uint32_t DID0;      // 0x000 RO: device identification 0
  volatile std::uint32_t DID1;      // 0x004 RO: device identification 1
  std::uint32_t unused_0x008[10];
  volatile std::uint32_t PBORCTL;   // 0x030 RW: brown-out reset control
  std::uint32_t unused_0x034[7];
  volatile std::uint32_t RIS;       // 0x050 RO: raw interrupt status (PLLLRIS bit 6, MOSCPUPRIS bit 8)
  volatile std::uint32_t IMC;       // 0x054 RW: interrupt mask control
  volatile std::uint32_t MISC;      // 0x058 RW1C: masked interrupt status and clear (clears RIS bits)
  volatile std::uint32_t RESC;      // 0x05C RW: reset cause
  volatile std::uint32_t RCC;       // 0x060 RW: run-mode clock configuration
  std::uint32_t unused_0x064[2];
  volatile std::uint32_t GPIOHBCTL; // 0x06C RW: GPIO high-performance bus control
  volatile std::uint32_t RCC2;      // 0x070 RW: run-mode clock configuration 2
  std::uint32_t unused_0x074[2];
  volatile std::uint32_t MOSCCTL;   // 0x07C RW: main oscillator control
  std::uint32_t unused_0x080[160];
  volatile std::uint32_t PPWD;      // 0x300 RO: present, watchdog timers
  volatile std::uint32_t PPTIMER;   // 0x304 RO: present, 16/32-bit timers
  volatile std::uint32_t PPGPIO;    // 0x308 RO: present, GPIO ports
  volatile std::uint32_t PPDMA;     // 0x30C RO: present, uDMA
  std::uint32_t unused_0x310;
  volatile std::uint32_t PPHIB;     // 0x314 RO: present, hibernation
  volatile std::uint32_t PPUART;    // 0x318 RO: present, UARTs
  volatile std::uint32_t PPSSI;     // 0x31C RO: present, SSI
  volatile std::uint32_t PPI2C;     // 0x320 RO: present, I2C
  std::uint32_t unused_0x324;
  volatile std::uint32_t PPUSB;     // 0x328 RO: present, USB
  std::uint32_t unused_0x32C[2];
  volatile std::uint32_t PPCAN;     // 0x334 RO: present, CAN
  volatile std::uint32_t PPADC;     // 0x338 RO: present, ADC
  volatile std::uint32_t PPACMP;    // 0x33C RO: present, analog comparators
  volatile std::uint32_t PPPWM;     // 0x340 RO: present, PWM
  volatile std::uint32_t PPQEI;     // 0x344 RO: present, QEI
  std::uint32_t unused_0x348[4];
  volatile std::uint32_t PPEEPROM;  // 0x358 RO: present, EEPROM
  volatile std::uint32_t PPWTIMER;  // 0x35C RO: present, 32/64-bit wide timers
  std::uint32_t unused_0x360[168];
  volatile std::uint32_t RCGCWD;    // 0x600 RW: run-mode clock gating, watchdog timers
  volatile std::uint32_t RCGCTIMER; // 0x604 RW: run-mode clock gating, 16/32-bit timers
  volatile std::uint32_t RCGCGPIO;  // 0x608 RW: run-mode clock gating, GPIO ports
  volatile std::uint32_t RCGCDMA;   // 0x60C RW: run-mode clock gating, uDMA
  std::uint32_t unused_0x610;
  volatile std::uint32_t RCGCHIB;   // 0x614 RW: run-mode clock gating, hibernation
  volatile std::uint32_t RCGCUART;  // 0x618 RW: run-mode clock gating, UARTs
  volatile std::uint32_t RCGCSSI;   // 0x61C RW: run-mode clock gating, SSI
  volatile std::uint32_t RCGCI2C;   // 0x620 RW: run-mode clock gating, I2C
  std::uint32_t unused_0x624;
  volatile std::uint32_t RCGCUSB;   // 0x628 RW: run-mode clock gating, USB
  std::uint32_t unused_0x62C[2];
  volatile std::uint32_t RCGCCAN;   // 0x634 RW: run-mode clock gating, CAN
  volatile std::uint32_t RCGCADC;   // 0x638 RW: run-mode clock gating, ADC
  volatile std::uint32_t RCGCACMP;  // 0x63C RW: run-mode clock gating, analog comparators
  volatile std::uint32_t RCGCPWM;   // 0x640 RW: run-mode clock gating, PWM
  volatile std::uint32_t RCGCQEI;   // 0x644 RW: run-mode clock gating, QEI
  std::uint32_t unused_0x648[4];
  volatile std::uint32_t RCGCEEPROM;// 0x658 RW: run-mode clock gating, EEPROM
  volatile std::uint32_t RCGCWTIMER;// 0x65C RW: run-mode clock gating, 32/64-bit wide timers
  std::uint32_t unused_0x660[232];
  volatile std::uint32_t PRWD;      // 0xA00 RO: peripheral ready, watchdog timers
  volatile std::uint32_t PRTIMER;   // 0xA04 RO: peripheral ready, 16/32-bit timers
  volatile std::uint32_t PRGPIO;    // 0xA08 RO: peripheral ready, GPIO ports
  volatile std::uint32_t PRDMA;     // 0xA0C RO: peripheral ready, uDMA
  std::uint32_t unused_0xA10;
  volatile std::uint32_t PRHIB;     // 0xA14 RO: peripheral ready, hibernation
  volatile std::uint32_t PRUART;    // 0xA18 RO: peripheral ready, UARTs
  volatile std::uint32_t PRSSI;     // 0xA1C RO: peripheral ready, SSI
  volatile std::uint32_t PRI2C;     // 0xA20 RO: peripheral ready, I2C
  std::uint32_t unused_0xA24;
  volatile std::uint32_t PRUSB;     // 0xA28 RO: peripheral ready, USB
  std::uint32_t unused_0xA2C[2];
  volatile std::uint32_t PRCAN;     // 0xA34 RO: peripheral ready, CAN
  volatile std::uint32_t PRADC;     // 0xA38 RO: peripheral ready, ADC
  volatile std::uint32_t PRACMP;    // 0xA3C RO: peripheral ready, analog comparators
  volatile std::uint32_t PRPWM;     // 0xA40 RO: peripheral ready, PWM
  volatile std::uint32_t PRQEI;     // 0xA44 RO: peripheral ready, QEI
  std::uint32_t unused_0xA48[4];
  volatile std::uint32_t PREEPROM;  // 0xA58 RO: peripheral ready, EEPROM
  volatile std::uint32_t PRWTIMER;  // 0xA5C RO: peripheral ready, 32/64-bit wide timers
};

static_assert(offsetof(SysCtlRegs, DID0) == 0x000);
static_assert(offsetof(SysCtlRegs, DID1) == 0x004);
static_assert(offsetof(SysCtlRegs, PBORCTL) == 0x030);
static_assert(offsetof(SysCtlRegs, RIS) == 0x050);
static_assert(offsetof(SysCtlRegs, IMC) == 0x054);
static_assert(offsetof(SysCtlRegs, MISC) == 0x058);
static_assert(offsetof(SysCtlRegs, RESC) == 0x05C);
static_assert(offsetof(SysCtlRegs, RCC) == 0x060);
static_assert(offsetof(SysCtlRegs, GPIOHBCTL) == 0x06C);
static_assert(offsetof(SysCtlRegs, RCC2) == 0x070);
static_assert(offsetof(SysCtlRegs, MOSCCTL) == 0x07C);
static_assert(offsetof(SysCtlRegs, PPWD) == 0x300);
static_assert(offsetof(SysCtlRegs, PPTIMER) == 0x304);
static_assert(offsetof(SysCtlRegs, PPGPIO) == 0x308);
static_assert(offsetof(SysCtlRegs, PPDMA) == 0x30C);
static_assert(offsetof(SysCtlRegs, PPHIB) == 0x314);
static_assert(offsetof(SysCtlRegs, PPUART) == 0x318);
static_assert(offsetof(SysCtlRegs, PPSSI) == 0x31C);
static_assert(offsetof(SysCtlRegs, PPI2C) == 0x320);
static_assert(offsetof(SysCtlRegs, PPUSB) == 0x328);
static_assert(offsetof(SysCtlRegs, PPCAN) == 0x334);
static_assert(offsetof(SysCtlRegs, PPADC) == 0x338);
static_assert(offsetof(SysCtlRegs, PPACMP) == 0x33C);
static_assert(offsetof(SysCtlRegs, PPPWM) == 0x340);
static_assert(offsetof(SysCtlRegs, PPQEI) == 0x344);
static_assert(offsetof(SysCtlRegs, PPEEPROM) == 0x358);
static_assert(offsetof(SysCtlRegs, PPWTIMER) == 0x35C);
static_assert(offsetof(SysCtlRegs, RCGCWD) == 0x600);
static_assert(offsetof(SysCtlRegs, RCGCTIMER) == 0x604);
static_assert(offsetof(SysCtlRegs, RCGCGPIO) == 0x608);
static_assert(offsetof(SysCtlRegs, RCGCDMA) == 0x60C);
static_assert(offsetof(SysCtlRegs, RCGCHIB) == 0x614);
static_assert(offsetof(SysCtlRegs, RCGCUART) == 0x618);
static_assert(offsetof(SysCtlRegs, RCGCSSI) == 0x61C);
static_assert(offsetof(SysCtlRegs, RCGCI2C) == 0x620);
static_assert(offsetof(SysCtlRegs, RCGCUSB) == 0x628);
static_assert(offsetof(SysCtlRegs, RCGCCAN) == 0x634);
static_assert(offsetof(SysCtlRegs, RCGCADC) == 0x638);
static_assert(offsetof(SysCtlRegs, RCGCACMP) == 0x63C);
static_assert(offsetof(SysCtlRegs, RCGCPWM) == 0x640);
static_assert(offsetof(SysCtlRegs, RCGCQEI) == 0x644);
static_assert(offsetof(SysCtlRegs, RCGCEEPROM) == 0x658);
static_assert(offsetof(SysCtlRegs, RCGCWTIMER) == 0x65C);
static_assert(offsetof(SysCtlRegs, PRWD) == 0xA00);
static_assert(offsetof(SysCtlRegs, PRTIMER) == 0xA04);
static_assert(offsetof(SysCtlRegs, PRGPIO) == 0xA08);
static_assert(offsetof(SysCtlRegs, PRDMA) == 0xA0C);
static_assert(offsetof(SysCtlRegs, PRHIB) == 0xA14);
static_assert(offsetof(SysCtlRegs, PRUART) == 0xA18);
static_assert(offsetof(SysCtlRegs, PRSSI) == 0xA1C);
static_assert(offsetof(SysCtlRegs, PRI2C) == 0xA20);
static_assert(offsetof(SysCtlRegs, PRUSB) == 0xA28);
static_assert(offsetof(SysCtlRegs, PRCAN) == 0xA34);
static_assert(offsetof(SysCtlRegs, PRADC) == 0xA38);
static_assert(offsetof(SysCtlRegs, PRACMP) == 0xA3C);
static_assert(offsetof(SysCtlRegs, PRPWM) == 0xA40);
static_assert(offsetof(SysCtlRegs, PRQEI) == 0xA44);
static_assert(offsetof(SysCtlRegs, PREEPROM) == 0xA58);
static_assert(offsetof(SysCtlRegs, PRWTIMER) == 0xA5C);

inline constexpr std::uint32_t kSysCtlBase = 0x400FE000;
inline constexpr std::uint32_t kPresentFamily = offsetof(SysCtlRegs, PPWD);
inline constexpr std::uint32_t kClockGateFamily = offsetof(SysCtlRegs, RCGCWD);
inline constexpr std::uint32_t kReadyFamily = offsetof(SysCtlRegs, PRWD);
inline constexpr std::uint32_t kFamilySpan = offsetof(SysCtlRegs, PPWTIMER) - offsetof(SysCtlRegs, PPWD) + 4;

// RIS and MISC
inline constexpr std::uint32_t kSysCtlPllLock = 1u << 6;          // PLLLRIS / PLLLMIS
inline constexpr std::uint32_t kSysCtlMoscPowerUp = 1u << 8;      // MOSCPUPRIS / MOSCPUPMIS

// RCC
inline constexpr std::uint32_t kRccMoscdis = 1u << 0;
inline constexpr unsigned kRccOscsrcShift = 4;
inline constexpr std::uint32_t kRccOscsrc = 0x3u << kRccOscsrcShift;
inline constexpr unsigned kRccXtalShift = 6;
inline constexpr std::uint32_t kRccXtal = 0x1Fu << kRccXtalShift;
inline constexpr std::uint32_t kRccBypass = 1u << 11;
inline constexpr std::uint32_t kRccPwrdn = 1u << 13;
inline constexpr std::uint32_t kRccUsesysdiv = 1u << 22;
inline constexpr unsigned kRccSysdivShift = 23;
inline constexpr std::uint32_t kRccSysdiv = 0xFu << kRccSysdivShift;

// RCC2
inline constexpr unsigned kRcc2Oscsrc2Shift = 4;
inline constexpr std::uint32_t kRcc2Oscsrc2 = 0x7u << kRcc2Oscsrc2Shift;
inline constexpr std::uint32_t kRcc2Bypass2 = 1u << 11;
inline constexpr std::uint32_t kRcc2Pwrdn2 = 1u << 13;
inline constexpr std::uint32_t kRcc2Sysdiv2lsb = 1u << 22;
inline constexpr unsigned kRcc2Sysdiv2Shift = 23;
inline constexpr std::uint32_t kRcc2Sysdiv2 = 0x3Fu << kRcc2Sysdiv2Shift;
inline constexpr std::uint32_t kRcc2Div400 = 1u << 30;
inline constexpr std::uint32_t kRcc2Usercc2 = 1u << 31;

// Oscillator source codes of RCC.OSCSRC (two bits) and RCC2.OSCSRC2 (three bits).
inline constexpr std::uint32_t kOscMain = 0;
inline constexpr std::uint32_t kOscPiosc = 1;
inline constexpr std::uint32_t kOscPioscDiv4 = 2;
inline constexpr std::uint32_t kOscLfiosc = 3;
inline constexpr std::uint32_t kOsc32768 = 7;  // RCC2 only: the hibernation module's 32.768 kHz clock

inline SysCtlRegs& sysctl() { return *reinterpret_cast<SysCtlRegs*>(kSysCtlBase); }

// One word of a peripheral family (present, clock gating, ready), by its byte
// offset inside the family.
inline volatile std::uint32_t& sysctl_family_word(std::uint32_t family, std::uint32_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(kSysCtlBase + family + offset);
}

}  // namespace sonvel::reg
