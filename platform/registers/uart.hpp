#pragma once
// UART registers of the TM4C123GH6PM, as in the datasheet's UART register map.
// UART n is at 0x4000C000 + n * 0x1000.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct UartRegs {
  volatile std::uint32_t UARTDR;        // 0x000 RW: data
  volatile std::uint32_t UARTRSR;       // 0x004 RW: receive status / error clear (UARTECR)
  std::uint32_t reserved_0x008[4];
  volatile std::uint32_t UARTFR;        // 0x018 RO: flags
  std::uint32_t reserved_0x01C;
  volatile std::uint32_t UARTILPR;      // 0x020 RW: IrDA low-power register
  volatile std::uint32_t UARTIBRD;      // 0x024 RW: integer baud-rate divisor
  volatile std::uint32_t UARTFBRD;      // 0x028 RW: fractional baud-rate divisor (64ths)
  volatile std::uint32_t UARTLCRH;      // 0x02C RW: line control
  volatile std::uint32_t UARTCTL;       // 0x030 RW: control
  volatile std::uint32_t UARTIFLS;      // 0x034 RW: interrupt FIFO level select
  volatile std::uint32_t UARTIM;        // 0x038 RW: interrupt mask
  volatile std::uint32_t UARTRIS;       // 0x03C RO: raw interrupt status
  volatile std::uint32_t UARTMIS;       // 0x040 RO: masked interrupt status
  volatile std::uint32_t UARTICR;       // 0x044 W1C: interrupt clear
  volatile std::uint32_t UARTDMACTL;    // 0x048 RW: DMA control
  std::uint32_t reserved_0x04C[22];
  volatile std::uint32_t UART9BITADDR;  // 0x0A4 RW: 9-bit self address
  volatile std::uint32_t UART9BITAMASK; // 0x0A8 RW: 9-bit self address mask
  std::uint32_t reserved_0x0AC[965];
  volatile std::uint32_t UARTPP;        // 0xFC0 RO: peripheral properties
  std::uint32_t reserved_0xFC4;
  volatile std::uint32_t UARTCC;        // 0xFC8 RW: clock configuration
};

static_assert(offsetof(UartRegs, UARTDR) == 0x000);
static_assert(offsetof(UartRegs, UARTRSR) == 0x004);
static_assert(offsetof(UartRegs, UARTFR) == 0x018);
static_assert(offsetof(UartRegs, UARTILPR) == 0x020);
static_assert(offsetof(UartRegs, UARTIBRD) == 0x024);
static_assert(offsetof(UartRegs, UARTFBRD) == 0x028);
static_assert(offsetof(UartRegs, UARTLCRH) == 0x02C);
static_assert(offsetof(UartRegs, UARTCTL) == 0x030);
static_assert(offsetof(UartRegs, UARTIFLS) == 0x034);
static_assert(offsetof(UartRegs, UARTIM) == 0x038);
static_assert(offsetof(UartRegs, UARTICR) == 0x044);
static_assert(offsetof(UartRegs, UARTDMACTL) == 0x048);
static_assert(offsetof(UartRegs, UART9BITADDR) == 0x0A4);
static_assert(offsetof(UartRegs, UART9BITAMASK) == 0x0A8);
static_assert(offsetof(UartRegs, UARTPP) == 0xFC0);
static_assert(offsetof(UartRegs, UARTCC) == 0xFC8);

inline constexpr std::uint32_t kUart0Base = 0x4000C000;
inline constexpr std::uint32_t kUartStride = 0x1000;
inline constexpr unsigned kUartCount = 8;

// UARTFR
inline constexpr std::uint32_t kUartFrBusy = 1u << 3;
inline constexpr std::uint32_t kUartFrTxff = 1u << 5;
// UARTLCRH
inline constexpr std::uint32_t kUartLcrhFen = 1u << 4;
// UARTCTL
inline constexpr std::uint32_t kUartCtlUarten = 1u << 0;
inline constexpr std::uint32_t kUartCtlHse = 1u << 5;
inline constexpr std::uint32_t kUartCtlTxe = 1u << 8;
inline constexpr std::uint32_t kUartCtlRxe = 1u << 9;

inline UartRegs& uart(std::uint32_t base) { return *reinterpret_cast<UartRegs*>(base); }

}  // namespace sonvel::reg
