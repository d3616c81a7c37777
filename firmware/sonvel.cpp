#include "sonvel.h"

#include <cstdint>

#include "gpio.hpp"
#include "interrupt.hpp"
#include "rom.hpp"
#include "sensor.h"
#include "sysctl.hpp"
#include "uart.hpp"
#include "uartstdio.hpp"

namespace {

constexpr std::uint32_t kConsolePort = 1;  // UART1
constexpr std::uint32_t kConsoleBaud = 9600;
constexpr std::uint32_t kPioscHz = 16'000'000;
constexpr double kBlinkCountsPerHz = 1.5;  // x 3 cycles a count: 4.5 s at any clock
constexpr std::uint32_t kLoopPauseCounts = 1'000'000;  // 60 ms at 50 MHz

}  // namespace

void InitConsole() {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART1);
  GPIOPinConfigure(GPIO_PB0_U1RX);
  GPIOPinConfigure(GPIO_PB1_U1TX);
  UARTClockSourceSet(UART1_BASE, UART_CLOCK_PIOSC);
  GPIOPinTypeUART(GPIO_PORTB_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioConfig(kConsolePort, kConsoleBaud, kPioscHz);
}

int main() {
  ROM_FPULazyStackingEnable();
  // The clock comes first: the blink length and the driver's timing follow it.
  SysCtlClockSet(SYSCTL_SYSDIV_4 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN);
  InitConsole();
  UARTprintf("\033[2JRange Finder example\n");

  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
  GPIOPinTypeGPIOOutput(GPIO_PORTF_BASE, GPIO_PIN_1);
  GPIOPinWrite(GPIO_PORTF_BASE, GPIO_PIN_1, GPIO_PIN_1);
  // Scaled by the clock, so the LED stays on 4.5 s at any system clock.
  ROM_SysCtlDelay(static_cast<std::uint32_t>(static_cast<double>(SysCtlClockGet()) * kBlinkCountsPerHz));
  GPIOPinWrite(GPIO_PORTF_BASE, GPIO_PIN_1, 0);

  for (;;) {
    Ping_Init(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_PIN_5, SYSCTL_PERIPH_GPIOB, INT_GPIOB, GPIOBIntHandler);
    Continual_Ping(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_PIN_5, GPIO_PIN_4);
    const int centimetres = GetInches();
    UARTprintf("\n CM_4: %d\n", centimetres);
    Stop_Ping(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_PIN_5);
    SysCtlDelay(kLoopPauseCounts);
  }
}
