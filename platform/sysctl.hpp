#pragma once
// System control: the system clock (set from a configuration word, read back
// from RCC/RCC2), run-mode clock gating of peripherals, and the delay loop.
#include <cstdint>

// Configuration word of SysCtlClockSet. Its fields sit where RCC keeps them:
// MOSCDIS bit 0, OSCSRC bits 5:4, XTAL bits 10:6, BYPASS bit 11, PWRDN bit 13,
// USESYSDIV bit 22, SYSDIV bits 26:23.
inline constexpr std::uint32_t SYSCTL_SYSDIV_4 = 0x01C00000;   // USESYSDIV, SYSDIV = 3: divide by 4
inline constexpr std::uint32_t SYSCTL_USE_PLL = 0x00000000;    // BYPASS clear: the PLL drives the clock
inline constexpr std::uint32_t SYSCTL_USE_OSC = 0x00002800;    // BYPASS and PWRDN: raw oscillator, PLL off
inline constexpr std::uint32_t SYSCTL_XTAL_16MHZ = 0x00000540; // XTAL = 0x15
inline constexpr std::uint32_t SYSCTL_OSC_MAIN = 0x00000000;   // OSCSRC = main oscillator
inline constexpr std::uint32_t SYSCTL_OSC_INT = 0x00000010;    // OSCSRC = PIOSC, 16 MHz
inline constexpr std::uint32_t SYSCTL_OSC_INT4 = 0x00000020;   // OSCSRC = PIOSC / 4
inline constexpr std::uint32_t SYSCTL_OSC_INT30 = 0x00000030;  // OSCSRC = LFIOSC, about 30 kHz
inline constexpr std::uint32_t SYSCTL_MAIN_OSC_DIS = 0x00000001;

// Peripheral ids, 0xf000XXYY: XX is the byte offset of the peripheral's class
// inside the PP / RCGC / PR register families (0x04 timers, 0x08 GPIO ports,
// 0x18 UARTs, so RCGCTIMER 0x604, RCGCGPIO 0x608, RCGCUART 0x618) and YY the
// bit of the instance in that word (port B = 1, Timer0 = 0, UART1 = 1).
inline constexpr std::uint32_t SYSCTL_PERIPH_TIMER0 = 0xf0000400;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOA = 0xf0000800;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOB = 0xf0000801;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOC = 0xf0000802;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOD = 0xf0000803;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOE = 0xf0000804;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOF = 0xf0000805;
inline constexpr std::uint32_t SYSCTL_PERIPH_UART0 = 0xf0001800;
inline constexpr std::uint32_t SYSCTL_PERIPH_UART1 = 0xf0001801;

// Switches the system clock to `config` and returns once it runs. Waits a
// bounded time for the crystal and the PLL; if the crystal does not start the
// processor stays on the 16 MHz PIOSC without the PLL.
void SysCtlClockSet(std::uint32_t config);
// The system clock in Hz as RCC/RCC2 select it now; 0 for a setting that
// cannot run (PLL powered down but selected, unknown crystal).
std::uint32_t SysCtlClockGet();

// Starts the peripheral's run-mode clock and returns once it reports ready.
void SysCtlPeripheralEnable(std::uint32_t peripheral);
// True when the device has the peripheral.
bool SysCtlPeripheralPresent(std::uint32_t peripheral);
// True when the peripheral is clocked and ready for register access.
bool SysCtlPeripheralReady(std::uint32_t peripheral);

// Busy-waits `count` iterations of a loop of exactly 3 processor cycles.
void SysCtlDelay(std::uint32_t count);
