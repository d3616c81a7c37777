#pragma once
// GPIO port registers of the TM4C123GH6PM (APB aperture), as in the datasheet's
// GPIO register map. One block of 4 KiB per port.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct GpioRegs {
  // 0x000-0x3FC RW: data. Address bits 9:2 of the access mask the pins that a
  // read returns or a write changes, so GPIODATA[mask] touches only `mask`.
  volatile std::uint32_t GPIODATA[256];
  volatile std::uint32_t GPIODIR;    // 0x400 RW: direction, 1 = output
  volatile std::uint32_t GPIOIS;     // 0x404 RW: interrupt sense, 1 = level
  volatile std::uint32_t GPIOIBE;    // 0x408 RW: interrupt on both edges
  volatile std::uint32_t GPIOIEV;    // 0x40C RW: interrupt event, 1 = rising edge / high level
  volatile std::uint32_t GPIOIM;     // 0x410 RW: interrupt mask, 1 = sent to the NVIC
  volatile std::uint32_t GPIORIS;    // 0x414 RO: raw interrupt status
  volatile std::uint32_t GPIOMIS;    // 0x418 RO: masked interrupt status
  volatile std::uint32_t GPIOICR;    // 0x41C W1C: interrupt clear
  volatile std::uint32_t GPIOAFSEL;  // 0x420 RW: alternate function select
  std::uint32_t reserved_0x424[55];
  volatile std::uint32_t GPIODR2R;   // 0x500 RW: 2-mA drive select
  volatile std::uint32_t GPIODR4R;   // 0x504 RW: 4-mA drive select
  volatile std::uint32_t GPIODR8R;   // 0x508 RW: 8-mA drive select
  volatile std::uint32_t GPIOODR;    // 0x50C RW: open drain select
  volatile std::uint32_t GPIOPUR;    // 0x510 RW: pull-up select
  volatile std::uint32_t GPIOPDR;    // 0x514 RW: pull-down select
  volatile std::uint32_t GPIOSLR;    // 0x518 RW: slew rate control
  volatile std::uint32_t GPIODEN;    // 0x51C RW: digital enable
  volatile std::uint32_t GPIOLOCK;   // 0x520 RW: lock (write the key to unlock GPIOCR)
  volatile std::uint32_t GPIOCR;     // 0x524 RO/RW: commit
  volatile std::uint32_t GPIOAMSEL;  // 0x528 RW: analog mode select
  volatile std::uint32_t GPIOPCTL;   // 0x52C RW: port control, 4 bits per pin
  volatile std::uint32_t GPIOADCCTL; // 0x530 RW: ADC trigger control
  volatile std::uint32_t GPIODMACTL; // 0x534 RW: DMA trigger control
};

static_assert(offsetof(GpioRegs, GPIODATA) == 0x000);
static_assert(offsetof(GpioRegs, GPIODIR) == 0x400);
static_assert(offsetof(GpioRegs, GPIOIS) == 0x404);
static_assert(offsetof(GpioRegs, GPIOIBE) == 0x408);
static_assert(offsetof(GpioRegs, GPIOIEV) == 0x40C);
static_assert(offsetof(GpioRegs, GPIOIM) == 0x410);
static_assert(offsetof(GpioRegs, GPIORIS) == 0x414);
static_assert(offsetof(GpioRegs, GPIOMIS) == 0x418);
static_assert(offsetof(GpioRegs, GPIOICR) == 0x41C);
static_assert(offsetof(GpioRegs, GPIOAFSEL) == 0x420);
static_assert(offsetof(GpioRegs, GPIODR2R) == 0x500);
static_assert(offsetof(GpioRegs, GPIODR4R) == 0x504);
static_assert(offsetof(GpioRegs, GPIODR8R) == 0x508);
static_assert(offsetof(GpioRegs, GPIOODR) == 0x50C);
static_assert(offsetof(GpioRegs, GPIOPUR) == 0x510);
static_assert(offsetof(GpioRegs, GPIOPDR) == 0x514);
static_assert(offsetof(GpioRegs, GPIOSLR) == 0x518);
static_assert(offsetof(GpioRegs, GPIODEN) == 0x51C);
static_assert(offsetof(GpioRegs, GPIOLOCK) == 0x520);
static_assert(offsetof(GpioRegs, GPIOCR) == 0x524);
static_assert(offsetof(GpioRegs, GPIOAMSEL) == 0x528);
static_assert(offsetof(GpioRegs, GPIOPCTL) == 0x52C);
static_assert(offsetof(GpioRegs, GPIODMACTL) == 0x534);

// Port bases on the APB aperture, in port order A to F.
inline constexpr std::uint32_t kGpioPortABase = 0x40004000;
inline constexpr std::uint32_t kGpioPortBBase = 0x40005000;
inline constexpr std::uint32_t kGpioPortCBase = 0x40006000;
inline constexpr std::uint32_t kGpioPortDBase = 0x40007000;
inline constexpr std::uint32_t kGpioPortEBase = 0x40024000;
inline constexpr std::uint32_t kGpioPortFBase = 0x40025000;

// GPIOPCTL holds one 4-bit function field per pin.
inline constexpr std::uint32_t kGpioPctlFieldMask = 0xF;

inline GpioRegs& gpio(std::uint32_t base) { return *reinterpret_cast<GpioRegs*>(base); }

}  // namespace sonvel::reg
