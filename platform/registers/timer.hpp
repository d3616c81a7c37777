#pragma once
// 16/32-bit general-purpose timer registers (GPTM) of the TM4C123GH6PM, as in
// the datasheet's timer register map. Timer n is at 0x40030000 + n * 0x1000.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct TimerRegs {
  volatile std::uint32_t GPTMCFG;       // 0x000 RW: configuration, 0 = one 32-bit timer
  volatile std::uint32_t GPTMTAMR;      // 0x004 RW: timer A mode
  volatile std::uint32_t GPTMTBMR;      // 0x008 RW: timer B mode
  volatile std::uint32_t GPTMCTL;       // 0x00C RW: control (TAEN bit 0, TBEN bit 8)
  volatile std::uint32_t GPTMSYNC;      // 0x010 RW: synchronize (timer 0 only)
  std::uint32_t reserved_0x014;
  volatile std::uint32_t GPTMIMR;       // 0x018 RW: interrupt mask
  volatile std::uint32_t GPTMRIS;       // 0x01C RO: raw interrupt status
  volatile std::uint32_t GPTMMIS;       // 0x020 RO: masked interrupt status
  volatile std::uint32_t GPTMICR;       // 0x024 W1C: interrupt clear
  volatile std::uint32_t GPTMTAILR;     // 0x028 RW: timer A interval load
  volatile std::uint32_t GPTMTBILR;     // 0x02C RW: timer B interval load
  volatile std::uint32_t GPTMTAMATCHR;  // 0x030 RW: timer A match
  volatile std::uint32_t GPTMTBMATCHR;  // 0x034 RW: timer B match
  volatile std::uint32_t GPTMTAPR;      // 0x038 RW: timer A prescale
  volatile std::uint32_t GPTMTBPR;      // 0x03C RW: timer B prescale
  volatile std::uint32_t GPTMTAPMR;     // 0x040 RW: timer A prescale match
  volatile std::uint32_t GPTMTBPMR;     // 0x044 RW: timer B prescale match
  volatile std::uint32_t GPTMTAR;       // 0x048 RO: timer A
  volatile std::uint32_t GPTMTBR;       // 0x04C RO: timer B
  volatile std::uint32_t GPTMTAV;       // 0x050 RW: timer A value (the running count)
  volatile std::uint32_t GPTMTBV;       // 0x054 RW: timer B value
  volatile std::uint32_t GPTMRTCPD;     // 0x058 RO: RTC predivide
  volatile std::uint32_t GPTMTAPS;      // 0x05C RO: timer A prescale snapshot
  volatile std::uint32_t GPTMTBPS;      // 0x060 RO: timer B prescale snapshot
  volatile std::uint32_t GPTMTAPV;      // 0x064 RO: timer A prescale value
  volatile std::uint32_t GPTMTBPV;      // 0x068 RO: timer B prescale value
  std::uint32_t reserved_0x06C[981];
  volatile std::uint32_t GPTMPP;        // 0xFC0 RO: peripheral properties
};

static_assert(offsetof(TimerRegs, GPTMCFG) == 0x000);
static_assert(offsetof(TimerRegs, GPTMTAMR) == 0x004);
static_assert(offsetof(TimerRegs, GPTMTBMR) == 0x008);
static_assert(offsetof(TimerRegs, GPTMCTL) == 0x00C);
static_assert(offsetof(TimerRegs, GPTMSYNC) == 0x010);
static_assert(offsetof(TimerRegs, GPTMIMR) == 0x018);
static_assert(offsetof(TimerRegs, GPTMRIS) == 0x01C);
static_assert(offsetof(TimerRegs, GPTMMIS) == 0x020);
static_assert(offsetof(TimerRegs, GPTMICR) == 0x024);
static_assert(offsetof(TimerRegs, GPTMTAILR) == 0x028);
static_assert(offsetof(TimerRegs, GPTMTBILR) == 0x02C);
static_assert(offsetof(TimerRegs, GPTMTAMATCHR) == 0x030);
static_assert(offsetof(TimerRegs, GPTMTAR) == 0x048);
static_assert(offsetof(TimerRegs, GPTMTBR) == 0x04C);
static_assert(offsetof(TimerRegs, GPTMTAV) == 0x050);
static_assert(offsetof(TimerRegs, GPTMTBV) == 0x054);
static_assert(offsetof(TimerRegs, GPTMTBPV) == 0x068);
static_assert(offsetof(TimerRegs, GPTMPP) == 0xFC0);

inline constexpr std::uint32_t kTimer0Base = 0x40030000;
inline constexpr std::uint32_t kTimerStride = 0x1000;
inline constexpr unsigned kTimerCount = 6;

// GPTMCTL
inline constexpr std::uint32_t kGptmCtlTaen = 1u << 0;
inline constexpr std::uint32_t kGptmCtlTben = 1u << 8;
// GPTMTAMR / GPTMTBMR: the fields a configuration word may set (mode bits 1:0,
// capture mode bit 2, alternate mode bit 3, count direction bit 4).
inline constexpr std::uint32_t kGptmTnmrConfigFields = 0x1F;

inline TimerRegs& timer(std::uint32_t base) { return *reinterpret_cast<TimerRegs*>(base); }

}  // namespace sonvel::reg
