#pragma once
// Console output on a UART: a minimal formatted print.
#include <cstdint>

// Binds the console to UART `port` (0 to 7) at `baud`, 8 data bits, no parity,
// one stop bit, for a UART clock of `uart_clock_hz`, and enables the UART.
// Does nothing if the device has no such UART.
void UARTStdioConfig(std::uint32_t port, std::uint32_t baud, std::uint32_t uart_clock_hz);

// Prints `format` character by character, waiting while the transmit FIFO is
// full. A line feed goes out as CR LF. Conversions: %d (int, with a minus sign
// when negative, no padding) and %% (a percent sign). Any other % sequence,
// and a % at the very end, is sent as written, so a wrong format shows in the
// output instead of vanishing. Before UARTStdioConfig nothing is sent.
void UARTprintf(const char* format, ...);
