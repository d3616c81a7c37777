#pragma once
// GPIO: pin types, writes through the masked data address, port control
// (alternate functions), pin interrupts and the port's interrupt handler.
#include <cstdint>

inline constexpr std::uint32_t GPIO_PORTA_BASE = 0x40004000;
inline constexpr std::uint32_t GPIO_PORTB_BASE = 0x40005000;
inline constexpr std::uint32_t GPIO_PORTC_BASE = 0x40006000;
inline constexpr std::uint32_t GPIO_PORTD_BASE = 0x40007000;
inline constexpr std::uint32_t GPIO_PORTE_BASE = 0x40024000;
inline constexpr std::uint32_t GPIO_PORTF_BASE = 0x40025000;

inline constexpr std::uint8_t GPIO_PIN_0 = 0x01;
inline constexpr std::uint8_t GPIO_PIN_1 = 0x02;
inline constexpr std::uint8_t GPIO_PIN_2 = 0x04;
inline constexpr std::uint8_t GPIO_PIN_3 = 0x08;
inline constexpr std::uint8_t GPIO_PIN_4 = 0x10;
inline constexpr std::uint8_t GPIO_PIN_5 = 0x20;
inline constexpr std::uint8_t GPIO_PIN_6 = 0x40;
inline constexpr std::uint8_t GPIO_PIN_7 = 0x80;

// Interrupt types of GPIOIntTypeSet: bit 0 both edges (GPIOIBE), bit 1 level
// sense (GPIOIS), bit 2 rising edge / high level (GPIOIEV).
inline constexpr std::uint32_t GPIO_FALLING_EDGE = 0x0;
inline constexpr std::uint32_t GPIO_BOTH_EDGES = 0x1;
inline constexpr std::uint32_t GPIO_LOW_LEVEL = 0x2;
inline constexpr std::uint32_t GPIO_RISING_EDGE = 0x4;
inline constexpr std::uint32_t GPIO_HIGH_LEVEL = 0x6;

// Pin functions of GPIOPinConfigure, 0x00PPSSFF: PP the port index (A = 0 ...
// F = 5), SS the bit position of the pin's field in GPIOPCTL (4 x pin), FF the
// function number written into that field.
inline constexpr std::uint32_t GPIO_PB0_U1RX = 0x00010001;
inline constexpr std::uint32_t GPIO_PB1_U1TX = 0x00010401;

// Digital push-pull output, 2-mA drive, no pull resistor.
void GPIOPinTypeGPIOOutput(std::uint32_t port, std::uint8_t pins);
// Digital input, no pull resistor.
void GPIOPinTypeGPIOInput(std::uint32_t port, std::uint8_t pins);
// Driven by the pin's peripheral function: alternate function on, digital on,
// analog off, 2-mA drive, push-pull, no pull resistor.
void GPIOPinTypeUART(std::uint32_t port, std::uint8_t pins);
// Writes `value` to the pins in `pins` only; the port's other pins keep their level.
void GPIOPinWrite(std::uint32_t port, std::uint8_t pins, std::uint8_t value);
// Reads the levels of the pins in `pins` (the others read 0).
std::uint8_t GPIOPinRead(std::uint32_t port, std::uint8_t pins);
// Selects a pin's peripheral function in its port's GPIOPCTL field.
void GPIOPinConfigure(std::uint32_t pin_function);

void GPIOIntTypeSet(std::uint32_t port, std::uint8_t pins, std::uint32_t type);
void GPIOIntEnable(std::uint32_t port, std::uint8_t pins);
void GPIOIntDisable(std::uint32_t port, std::uint8_t pins);
void GPIOIntClear(std::uint32_t port, std::uint8_t pins);
// Installs `handler` for the port's interrupt (port A 16, B 17, C 18, D 19,
// E 20, F 46) and enables that interrupt in the NVIC.
void GPIOIntRegister(std::uint32_t port, void (*handler)());
