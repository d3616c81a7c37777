/*
 * Configures GPIO pins, reads and writes them, and routes port interrupts, working directly on the
 * port whose base address is passed in. Configuration registers are changed by read-modify-write,
 * so pins outside the mask keep their settings, while data access and interrupt clear need one
 * access. The port's clock must already be running, or the register access faults. A pin interrupt
 * needs both the pin unmasked by GPIOIntEnable and the port's vector enabled, which
 * GPIOIntRegister does.
 */
#include "gpio.hpp"

#include "interrupt.hpp"
#include "registers/gpio.hpp"

using namespace sonvel::reg;

namespace {

constexpr std::uint32_t kPortBases[] = {kGpioPortABase, kGpioPortBBase, kGpioPortCBase,
                                        kGpioPortDBase, kGpioPortEBase, kGpioPortFBase};
// Parallel to kPortBases: the same index must mean the same port in both.
constexpr std::uint32_t kPortInterrupts[] = {INT_GPIOA, INT_GPIOB, INT_GPIOC,
                                             INT_GPIOD, INT_GPIOE, INT_GPIOF};
constexpr unsigned kPortCount = sizeof(kPortBases) / sizeof(kPortBases[0]);

void set_bits(volatile std::uint32_t& reg, std::uint8_t pins) { reg = reg | pins; }
void clear_bits(volatile std::uint32_t& reg, std::uint8_t pins) { reg = reg & ~std::uint32_t{pins}; }
void assign_bits(volatile std::uint32_t& reg, std::uint8_t pins, bool on) {
  if (on) set_bits(reg, pins);
  else clear_bits(reg, pins);
}

// 2-mA push-pull pad without pull resistors, digital, not analog. Setting a
// bit of GPIODR2R clears it in GPIODR4R and GPIODR8R.
void configure_digital_pad(GpioRegs& port, std::uint8_t pins) {
  set_bits(port.GPIODR2R, pins);
  clear_bits(port.GPIOODR, pins);
  clear_bits(port.GPIOPUR, pins);
  clear_bits(port.GPIOPDR, pins);
  set_bits(port.GPIODEN, pins);
  clear_bits(port.GPIOAMSEL, pins);
}

}  // namespace

void GPIOPinTypeGPIOOutput(std::uint32_t port, std::uint8_t pins) {
  GpioRegs& regs = gpio(port);
  set_bits(regs.GPIODIR, pins);
  clear_bits(regs.GPIOAFSEL, pins);
  configure_digital_pad(regs, pins);
}

void GPIOPinTypeGPIOInput(std::uint32_t port, std::uint8_t pins) {
  GpioRegs& regs = gpio(port);
  clear_bits(regs.GPIODIR, pins);
  clear_bits(regs.GPIOAFSEL, pins);
  configure_digital_pad(regs, pins);
}

// GPIODIR is left alone because the peripheral controls the pin; GPIOPinConfigure selects which
// function that is.
void GPIOPinTypeUART(std::uint32_t port, std::uint8_t pins) {
  GpioRegs& regs = gpio(port);
  set_bits(regs.GPIOAFSEL, pins);
  configure_digital_pad(regs, pins);
}

// `value` uses the pins' own bit positions: 0x10 drives pin 4 high, whereas 1 would drive it low.
void GPIOPinWrite(std::uint32_t port, std::uint8_t pins, std::uint8_t value) {
  gpio(port).GPIODATA[pins] = value;
}

std::uint8_t GPIOPinRead(std::uint32_t port, std::uint8_t pins) {
  return static_cast<std::uint8_t>(gpio(port).GPIODATA[pins]);
}

// GPIO_PB1_U1TX (0x00010401) gives port index 1, shift 4 and function 1, so bits 7:4 of port B's
// GPIOPCTL become 1.
void GPIOPinConfigure(std::uint32_t pin_function) {
  const std::uint32_t port_index = (pin_function >> 16) & 0xFF;
  const std::uint32_t shift = (pin_function >> 8) & 0x1F;
  const std::uint32_t function = pin_function & kGpioPctlFieldMask;
  if (port_index >= kPortCount) return;  // no such port on this device
  GpioRegs& regs = gpio(kPortBases[port_index]);
  regs.GPIOPCTL = (regs.GPIOPCTL & ~(kGpioPctlFieldMask << shift)) | (function << shift);
}

// GPIO_HIGH_LEVEL (0x6) clears GPIOIBE and sets GPIOIS and GPIOIEV.
void GPIOIntTypeSet(std::uint32_t port, std::uint8_t pins, std::uint32_t type) {
  GpioRegs& regs = gpio(port);
  assign_bits(regs.GPIOIBE, pins, (type & GPIO_BOTH_EDGES) != 0);
  assign_bits(regs.GPIOIS, pins, (type & GPIO_LOW_LEVEL) != 0);
  assign_bits(regs.GPIOIEV, pins, (type & GPIO_RISING_EDGE) != 0);
}

void GPIOIntEnable(std::uint32_t port, std::uint8_t pins) { set_bits(gpio(port).GPIOIM, pins); }

void GPIOIntDisable(std::uint32_t port, std::uint8_t pins) { clear_bits(gpio(port).GPIOIM, pins); }

// GPIOICR is write-1-to-clear: writing the mask clears exactly those pins.
void GPIOIntClear(std::uint32_t port, std::uint8_t pins) { gpio(port).GPIOICR = pins; }

// A base that matches no port changes nothing.
void GPIOIntRegister(std::uint32_t port, void (*handler)()) {
  for (unsigned i = 0; i < kPortCount; ++i) {
    if (kPortBases[i] == port) {
      // Installed before the enable, so that enabling cannot dispatch to the previous vector.
      IntRegister(kPortInterrupts[i], handler);
      IntEnable(kPortInterrupts[i]);
      return;
    }
  }
}
