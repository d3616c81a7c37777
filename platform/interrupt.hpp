#pragma once
// The interrupt controller: NVIC enables, the processor's interrupt mask, and
// handler installation into the RAM vector table.
#include <cstdint>

// Vector positions (16 + the NVIC's interrupt number).
inline constexpr std::uint32_t FAULT_MPU = 4;
inline constexpr std::uint32_t FAULT_BUS = 5;
inline constexpr std::uint32_t FAULT_USAGE = 6;
inline constexpr std::uint32_t FAULT_SYSTICK = 15;
inline constexpr std::uint32_t INT_GPIOA = 16;
inline constexpr std::uint32_t INT_GPIOB = 17;
inline constexpr std::uint32_t INT_GPIOC = 18;
inline constexpr std::uint32_t INT_GPIOD = 19;
inline constexpr std::uint32_t INT_GPIOE = 20;
inline constexpr std::uint32_t INT_UART0 = 21;
inline constexpr std::uint32_t INT_UART1 = 22;
inline constexpr std::uint32_t INT_TIMER0A = 35;
inline constexpr std::uint32_t INT_TIMER0B = 36;
inline constexpr std::uint32_t INT_TIMER1A = 37;
inline constexpr std::uint32_t INT_TIMER1B = 38;
inline constexpr std::uint32_t INT_TIMER2A = 39;
inline constexpr std::uint32_t INT_TIMER2B = 40;
inline constexpr std::uint32_t INT_GPIOF = 46;
inline constexpr std::uint32_t INT_TIMER3A = 51;
inline constexpr std::uint32_t INT_TIMER3B = 52;
inline constexpr std::uint32_t INT_TIMER4A = 86;
inline constexpr std::uint32_t INT_TIMER4B = 87;
inline constexpr std::uint32_t INT_TIMER5A = 108;
inline constexpr std::uint32_t INT_TIMER5B = 109;

inline constexpr unsigned kVectorCount = 155;

// The RAM copy of the vector table, which VTOR points at once a handler has
// been installed. VTOR needs the table aligned to the power of two at or above
// its size: 155 x 4 = 620 bytes, so 1024.
extern "C" void (*g_pfnRAMVectors[kVectorCount])();

// Enables the interrupt or configurable exception at vector position `interrupt`.
void IntEnable(std::uint32_t interrupt);
void IntDisable(std::uint32_t interrupt);
// Lets the processor take enabled interrupts (clears PRIMASK).
void IntMasterEnable();
// Masks all configurable-priority interrupts at the processor (sets PRIMASK).
void IntMasterDisable();
// Makes `handler` the vector at position `interrupt`. The first call copies the
// table VTOR points at into g_pfnRAMVectors and moves VTOR onto it; later calls
// write only the one entry.
void IntRegister(std::uint32_t interrupt, void (*handler)());
