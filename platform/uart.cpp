#include "uart.hpp"

#include "registers/uart.hpp"

using namespace sonvel::reg;

namespace {

// SPS 7, WLEN 6:5, STP2 3, EPS 2, PEN 1; the FIFO (FEN) belongs to UARTEnable
constexpr std::uint32_t kLineSettingFields = 0xEE;
constexpr std::uint32_t kFractionBits = 6;          // UARTFBRD counts 64ths

}  // namespace

void UARTClockSourceSet(std::uint32_t base, std::uint32_t source) { uart(base).UARTCC = source; }

void UARTConfigSetExpClk(std::uint32_t base, std::uint32_t uart_clock_hz, std::uint32_t baud,
                         std::uint32_t config) {
  UARTDisable(base);
  UartRegs& regs = uart(base);

  // Normal speed samples each bit 16 times; above clock / 16 the UART must
  // switch to 8 samples, which doubles the divisor for the same rate.
  std::uint32_t clock = uart_clock_hz;
  if (baud * 16 > uart_clock_hz) {
    regs.UARTCTL = regs.UARTCTL | kUartCtlHse;
    clock *= 2;
  } else {
    regs.UARTCTL = regs.UARTCTL & ~kUartCtlHse;
  }

  // Divisor = clock / (16 x baud), in 64ths and rounded to the nearest:
  // 64 x clock / (16 x baud) = 4 x clock / baud, computed as (8 x clock / baud + 1) / 2.
  // 16 MHz at 9600 baud: 6667 = 104 + 11/64.
  const std::uint32_t divisor_64ths = (clock * 8 / baud + 1) / 2;
  regs.UARTIBRD = divisor_64ths >> kFractionBits;
  regs.UARTFBRD = divisor_64ths & ((1u << kFractionBits) - 1);
  // The divisors take effect with this write of UARTLCRH.
  regs.UARTLCRH = config & kLineSettingFields;
}

void UARTEnable(std::uint32_t base) {
  UartRegs& regs = uart(base);
  regs.UARTLCRH = regs.UARTLCRH | kUartLcrhFen;
  regs.UARTCTL = regs.UARTCTL | kUartCtlUarten | kUartCtlTxe | kUartCtlRxe;
}

void UARTDisable(std::uint32_t base) {
  UartRegs& regs = uart(base);
  while ((regs.UARTFR & kUartFrBusy) != 0) {
  }
  regs.UARTLCRH = regs.UARTLCRH & ~kUartLcrhFen;
  regs.UARTCTL = regs.UARTCTL & ~(kUartCtlUarten | kUartCtlTxe | kUartCtlRxe);
}

void UARTCharPut(std::uint32_t base, unsigned char c) {
  UartRegs& regs = uart(base);
  while ((regs.UARTFR & kUartFrTxff) != 0) {
  }
  regs.UARTDR = c;
}
