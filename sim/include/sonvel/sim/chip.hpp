#pragma once
// The TM4C123GH6PM as the board sees it: one entry per peripheral (name,
// register windows on the APB and the AHB, run-mode gate, interrupt lines),
// the run-mode gate families of system control, and the pin functions of the
// modelled peripherals. The bus, the clock gating, the interrupt wiring, the
// pin multiplexer and the register names of traces are all made from these
// tables (datasheet: memory map, interrupt table, GPIO pin assignments).
#include <array>
#include <cstdint>
#include <string_view>

namespace sonvel::sim {

// Run-mode clock gate of a peripheral: bit `bit` of the RCGC register at
// `rcgc_offset` of the system control block (RCGCGPIO is 0x608, RCGCTIMER
// 0x604, RCGCUART 0x618); its ready bit is at rcgc_offset + 0x400 (PRxxx).
// rcgc_offset 0 means the peripheral has no gate.
struct ClockGate {
  std::uint32_t rcgc_offset = 0;
  unsigned bit = 0;
};

namespace chip {

inline constexpr int kNoIrq = -1;
inline constexpr int kNoHbctlBit = -1;

struct PeripheralInfo {
  std::string_view name;       // "GPIOB", "TIMER0", "UART1", "SYSCTL", "SCS"
  std::uint32_t apb_base = 0;  // the legacy aperture (or the only one)
  std::uint32_t ahb_base = 0;  // the high-performance aperture; 0: none
  std::uint32_t size = 0x1000;
  ClockGate gate;
  std::array<int, 2> irq{kNoIrq, kNoIrq};  // interrupt numbers (exception - 16): A and B, or the one line
  int hbctl_bit = kNoHbctlBit;             // GPIOHBCTL bit that moves the port to the AHB aperture
};

inline constexpr std::uint32_t kRcgcTimer = 0x604, kRcgcGpio = 0x608, kRcgcUart = 0x618;

// GPIO ports A-F: the APB apertures, the AHB apertures at 0x40058000-0x4005DFFF.
inline constexpr std::array<PeripheralInfo, 6> kGpio = {{
    {"GPIOA", 0x40004000, 0x40058000, 0x1000, {kRcgcGpio, 0}, {0, kNoIrq}, 0},
    {"GPIOB", 0x40005000, 0x40059000, 0x1000, {kRcgcGpio, 1}, {1, kNoIrq}, 1},
    {"GPIOC", 0x40006000, 0x4005A000, 0x1000, {kRcgcGpio, 2}, {2, kNoIrq}, 2},
    {"GPIOD", 0x40007000, 0x4005B000, 0x1000, {kRcgcGpio, 3}, {3, kNoIrq}, 3},
    {"GPIOE", 0x40024000, 0x4005C000, 0x1000, {kRcgcGpio, 4}, {4, kNoIrq}, 4},
    {"GPIOF", 0x40025000, 0x4005D000, 0x1000, {kRcgcGpio, 5}, {30, kNoIrq}, 5},
}};

// 16/32-bit timers 0-5: timer A and timer B interrupts.
inline constexpr std::array<PeripheralInfo, 6> kTimer = {{
    {"TIMER0", 0x40030000, 0, 0x1000, {kRcgcTimer, 0}, {19, 20}},
    {"TIMER1", 0x40031000, 0, 0x1000, {kRcgcTimer, 1}, {21, 22}},
    {"TIMER2", 0x40032000, 0, 0x1000, {kRcgcTimer, 2}, {23, 24}},
    {"TIMER3", 0x40033000, 0, 0x1000, {kRcgcTimer, 3}, {35, 36}},
    {"TIMER4", 0x40034000, 0, 0x1000, {kRcgcTimer, 4}, {70, 71}},
    {"TIMER5", 0x40035000, 0, 0x1000, {kRcgcTimer, 5}, {92, 93}},
}};

inline constexpr std::array<PeripheralInfo, 2> kUart = {{
    {"UART0", 0x4000C000, 0, 0x1000, {kRcgcUart, 0}, {5, kNoIrq}},
    {"UART1", 0x4000D000, 0, 0x1000, {kRcgcUart, 1}, {6, kNoIrq}},
}};

inline constexpr PeripheralInfo kSysctl = {"SYSCTL", 0x400FE000, 0, 0x1000, {}, {kNoIrq, kNoIrq}};
// The System Control Space; SysTick's four registers inside it are their own model.
inline constexpr PeripheralInfo kScs = {"SCS", 0xE000E000, 0, 0x1000, {}, {kNoIrq, kNoIrq}};
inline constexpr PeripheralInfo kSysTick = {"SCS", 0xE000E010, 0, 0x10, {}, {kNoIrq, kNoIrq}};
inline constexpr unsigned kSysTickException = 15;

// One family of run-mode gates in system control: PPxxx at 0x300 + offset,
// SRxxx at 0x500, RCGCxxx at 0x600, SCGCxxx at 0x700, DCGCxxx at 0x800 and
// PRxxx at 0xA00 + offset. `present` is what PPxxx reads on this part;
// `modelled` families clock models of this board.
struct GateFamily {
  std::uint32_t offset;
  std::string_view suffix;
  std::uint32_t present;
  bool modelled;
};

inline constexpr std::array<GateFamily, 16> kGateFamilies = {{
    {0x00, "WD", 0x03, false},   {0x04, "TIMER", 0x3F, true}, {0x08, "GPIO", 0x3F, true},
    {0x0C, "DMA", 0x01, false},  {0x14, "HIB", 0x01, false},  {0x18, "UART", 0xFF, true},
    {0x1C, "SSI", 0x0F, false},  {0x20, "I2C", 0x0F, false},  {0x28, "USB", 0x01, false},
    {0x34, "CAN", 0x03, false},  {0x38, "ADC", 0x03, false},  {0x3C, "ACMP", 0x01, false},
    {0x40, "PWM", 0x03, false},  {0x44, "QEI", 0x03, false},  {0x58, "EEPROM", 0x01, false},
    {0x5C, "WTIMER", 0x3F, false},
}};

// "RCGCTIMER" for 0x604 and the like; "RCGC" when no family sits there.
std::string_view gate_family_suffix(std::uint32_t rcgc_offset);

// A peripheral signal on a pin: the pin carries it when its GPIOAFSEL bit is
// set, its GPIOPCTL field holds `function` and its GPIODEN bit is set.
enum class Signal { Uart0Rx, Uart0Tx, Uart1Rx, Uart1Tx };

struct PinFunction {
  Signal signal;
  char port;
  unsigned pin;
  unsigned function;  // GPIOPCTL PMCn value
};

inline constexpr std::array<PinFunction, 6> kPinFunctions = {{
    {Signal::Uart0Rx, 'A', 0, 1}, {Signal::Uart0Tx, 'A', 1, 1},
    {Signal::Uart1Rx, 'B', 0, 1}, {Signal::Uart1Tx, 'B', 1, 1},
    {Signal::Uart1Rx, 'C', 4, 2}, {Signal::Uart1Tx, 'C', 5, 2},
}};

inline constexpr Signal uart_tx(unsigned uart) { return uart == 0 ? Signal::Uart0Tx : Signal::Uart1Tx; }
inline constexpr Signal uart_rx(unsigned uart) { return uart == 0 ? Signal::Uart0Rx : Signal::Uart1Rx; }

// The pin a signal has on a LaunchPad's usual wiring: the first one listed.
constexpr const PinFunction& default_pin(Signal signal) {
  for (const PinFunction& f : kPinFunctions)
    if (f.signal == signal) return f;
  return kPinFunctions[0];
}

}  // namespace chip
}  // namespace sonvel::sim
