#pragma once
// UART: baud clock source, line settings, enable/disable and blocking output.
#include <cstdint>

inline constexpr std::uint32_t UART0_BASE = 0x4000C000;
inline constexpr std::uint32_t UART1_BASE = 0x4000D000;

// UARTCC values.
inline constexpr std::uint32_t UART_CLOCK_SYSTEM = 0x0;
inline constexpr std::uint32_t UART_CLOCK_PIOSC = 0x5;

// Line settings (UARTLCRH fields).
inline constexpr std::uint32_t UART_CONFIG_WLEN_8 = 0x60;
inline constexpr std::uint32_t UART_CONFIG_WLEN_7 = 0x40;
inline constexpr std::uint32_t UART_CONFIG_STOP_ONE = 0x00;
inline constexpr std::uint32_t UART_CONFIG_STOP_TWO = 0x08;
inline constexpr std::uint32_t UART_CONFIG_PAR_NONE = 0x00;

void UARTClockSourceSet(std::uint32_t base, std::uint32_t source);
// Stops the UART and sets baud rate and line settings for a UART clock of
// `uart_clock_hz`; UARTEnable starts it again.
void UARTConfigSetExpClk(std::uint32_t base, std::uint32_t uart_clock_hz, std::uint32_t baud,
                         std::uint32_t config);
// Transmitter, receiver and both FIFOs on.
void UARTEnable(std::uint32_t base);
// Waits until the last character has left, then turns the UART and its FIFOs off.
void UARTDisable(std::uint32_t base);
// Waits while the transmit FIFO is full, then queues `c`.
void UARTCharPut(std::uint32_t base, unsigned char c);
