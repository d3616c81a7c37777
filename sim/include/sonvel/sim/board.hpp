#pragma once
// The simulated board: a TM4C123GH6PM (core, NVIC, system control, GPIO ports
// A-F, Timer0-5, UART0-1) with an ultrasonic sensor on PB4 (trigger) and PB5
// (echo), the console on UART1 TX (PB1) and the status LED on PF1.
//
// Not modelled: SysTick, the MPU, the debug and trace units (their registers
// read 0 and are reported once); peripherals other than system control, GPIO
// A-F, Timer0-5 and UART0-1 (an access faults, as an absent one would); wait
// states and flash prefetch (cycles come from the processor's timing table);
// sleep power modes beyond WFI/WFE waiting for an interrupt; the deferral of
// lazy FP stacking (the state is copied into the reserved space at once); a
// reset requested through AIRCR (reported, not performed); UART receive.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sonvel/sim/bus.hpp"
#include "sonvel/sim/cpu.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/gpio.hpp"
#include "sonvel/sim/nvic.hpp"
#include "sonvel/sim/run.hpp"
#include "sonvel/sim/scb.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/sysctl.hpp"
#include "sonvel/sim/time.hpp"
#include "sonvel/sim/timer.hpp"
#include "sonvel/sim/uart.hpp"

namespace sonvel::sim {

struct BoardOptions {
  Scene scene;                    // empty: nothing in range for the whole run
  SensorConfig sensor;
  bool sensor_connected = true;   // false: nothing drives the echo pin but drive_pin()
  bool crystal_starts = true;     // false: the main oscillator never starts
};

// Interrupt numbers (exception number - 16) of the peripherals on the board.
namespace irq {
inline constexpr unsigned kGpioA = 0, kGpioB = 1, kGpioC = 2, kGpioD = 3, kGpioE = 4, kUart0 = 5, kUart1 = 6,
                          kTimer0A = 19, kTimer1A = 21, kTimer2A = 23, kGpioF = 30, kTimer3A = 35,
                          kTimer4A = 70, kTimer5A = 92;
}

class Board {
 public:
  static constexpr unsigned kTimerCount = 6;
  static constexpr unsigned kUartCount = 2;

  // Loads the image (throws ElfError), wires the board and resets the processor.
  Board(ElfImage image, BoardOptions options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Runs until a limit or a stop (fault, handler loop, SIGINT flag).
  StopInfo run(const RunLimits& limits);
  StopInfo run_for(Picos duration);

  Picos now() const { return scheduler_.now(); }
  const ElfImage& image() const { return image_; }
  Scheduler& scheduler() { return scheduler_; }
  Cpu& cpu() { return *cpu_; }
  const Cpu& cpu() const { return *cpu_; }
  Nvic& nvic() { return nvic_; }
  SystemControlSpace& scs() { return *scs_; }
  Bus& bus() { return *bus_; }
  SystemControl& sysctl() { return *sysctl_; }
  GpioPort& gpio(char port);
  const GpioPort& gpio(char port) const;
  GpTimer& timer(unsigned index) { return *timers_.at(index); }
  Uart& uart(unsigned index) { return *uarts_.at(index); }
  UltrasonicSensor* sensor() { return sensor_.get(); }

  // Fan-out of pin changes and console bytes (several listeners each).
  void on_pin(char port, unsigned pin, LevelListener listener);
  void on_console_byte(std::function<void(std::uint8_t byte, Picos start)> listener);

 private:
  ElfImage image_;
  BoardOptions options_;
  Scheduler scheduler_;
  Nvic nvic_;
  std::unique_ptr<SystemControl> sysctl_;
  std::unique_ptr<SystemControlSpace> scs_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Cpu> cpu_;
  std::array<std::unique_ptr<GpioPort>, 6> ports_;
  std::array<std::unique_ptr<GpTimer>, kTimerCount> timers_;
  std::array<std::unique_ptr<Uart>, kUartCount> uarts_;
  std::unique_ptr<UltrasonicSensor> sensor_;
  std::vector<std::function<void(std::uint8_t, Picos)>> console_listeners_;
};

}  // namespace sonvel::sim
