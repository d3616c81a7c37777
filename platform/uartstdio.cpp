#include "uartstdio.hpp"

#include <cstdarg>

#include "registers/uart.hpp"
#include "sysctl.hpp"
#include "uart.hpp"

namespace {

constexpr std::uint32_t kUartPeripheralFamily = 0xf0001800;  // SYSCTL_PERIPH_UART0 + n

std::uint32_t console_base = 0;  // 0 until UARTStdioConfig found a UART

void put(char c) {
  if (c == '\n') UARTCharPut(console_base, '\r');
  UARTCharPut(console_base, static_cast<unsigned char>(c));
}

void put_decimal(int value) {
  // The magnitude as unsigned, so the most negative int needs no special case.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (value < 0) {
    put('-');
    magnitude = 0u - magnitude;
  }
  char digits[10];
  unsigned count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count != 0) put(digits[--count]);
}

}  // namespace

void UARTStdioConfig(std::uint32_t port, std::uint32_t baud, std::uint32_t uart_clock_hz) {
  if (port >= sonvel::reg::kUartCount) return;
  const std::uint32_t peripheral = kUartPeripheralFamily + port;
  if (!SysCtlPeripheralPresent(peripheral)) return;
  const std::uint32_t base = sonvel::reg::kUart0Base + port * sonvel::reg::kUartStride;
  console_base = base;
  SysCtlPeripheralEnable(peripheral);
  UARTConfigSetExpClk(base, uart_clock_hz, baud,
                      UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
  UARTEnable(base);
}

void UARTprintf(const char* format, ...) {
  if (console_base == 0) return;
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    const char conversion = p[1];
    if (conversion == 'd') {
      put_decimal(va_arg(args, int));
      ++p;
    } else if (conversion == '%') {
      put('%');
      ++p;
    } else {
      put('%');  // not a conversion of ours: the characters go out as written
    }
  }
  va_end(args);
}
