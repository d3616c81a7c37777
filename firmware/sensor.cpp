#include "sensor.h"

#include "gpio.hpp"
#include "interrupt.hpp"
#include "rom.hpp"
#include "sysctl.hpp"
#include "timer.hpp"

unsigned long TICKS_PER_US;
unsigned long PING_INTERVAL_TICKS;
unsigned long START_TIMER_VALUE;
unsigned long SENSOR_LIMIT_TIMER_VALUE;
unsigned long MAX_END_TIMER_VALUE;

unsigned long EndTime;
unsigned long PingSent;
volatile unsigned long PingReceived;
unsigned long PingMax;
unsigned long PingInvalid;
unsigned long PingLost;
unsigned long PingValid;
long Inches;
std::uint8_t PIN;

namespace {

constexpr unsigned long kIntervalUs = 50'000;
constexpr unsigned long kEchoStartUs = 450;     // the echo pulse is taken to begin this long after the timer start
constexpr unsigned long kSensorLimitUs = 36'000;
constexpr unsigned long kUsPerInch = 148;       // sound to the target and back
constexpr long kMaxInches = 144;
constexpr unsigned long kMaxRangeUs = kMaxInches * kUsPerInch;  // 21,312
constexpr unsigned long kTriggerUs = 10;
constexpr unsigned kDelayCyclesPerCount = 3;
constexpr long kSlewLimitInches = 10;
constexpr unsigned long kUnlimitedEvaluations = 2;  // the first two after a reset move freely
constexpr double kCentimetresPerInch = 2.54;
constexpr std::uint8_t kPortBEchoPin = GPIO_PIN_5;

void DeriveTimingConstants() {
  TICKS_PER_US = SysCtlClockGet() / 1'000'000;
  PING_INTERVAL_TICKS = TICKS_PER_US * kIntervalUs;
  START_TIMER_VALUE = PING_INTERVAL_TICKS - kEchoStartUs * TICKS_PER_US;
  SENSOR_LIMIT_TIMER_VALUE = START_TIMER_VALUE - kSensorLimitUs * TICKS_PER_US;
  MAX_END_TIMER_VALUE = START_TIMER_VALUE - kMaxRangeUs * TICKS_PER_US;
}

}  // namespace

void Ping_Init(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint32_t PERIPHERAL,
               std::uint32_t PORTINT, void (*INTHANDLER)()) {
  PIN = ECHOPIN;
  SysCtlPeripheralEnable(PERIPHERAL);
  ROM_IntMasterEnable();
  GPIOPinTypeGPIOOutput(PORT, TRIGPIN);
  GPIOPinTypeGPIOInput(PORT, ECHOPIN);
  GPIOPinWrite(PORT, TRIGPIN, 0);
  IntEnable(PORTINT);
  GPIOIntClear(PORT, ECHOPIN);
  GPIOIntTypeSet(PORT, ECHOPIN, GPIO_FALLING_EDGE);
  GPIOIntRegister(PORT, INTHANDLER);
  GPIOIntDisable(PORT, ECHOPIN);

  DeriveTimingConstants();

  ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER0);
  ROM_TimerConfigure(TIMER0_BASE, TIMER_CFG_PERIODIC);
  ROM_TimerLoadSet(TIMER0_BASE, TIMER_A, PING_INTERVAL_TICKS);
  ROM_TimerDisable(TIMER0_BASE, TIMER_A);
  ROM_TimerIntClear(TIMER0_BASE, TIMER_TIMA_TIMEOUT);
  TimerIntRegister(TIMER0_BASE, TIMER_A, PingIntervalHandler);
  ROM_TimerIntDisable(TIMER0_BASE, TIMER_TIMA_TIMEOUT);
  ROM_IntEnable(INT_TIMER0A);
}

void Continual_Ping(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint8_t PINVALUE) {
  ResetCounts();
  TriggerPulse(PORT, TRIGPIN, ECHOPIN, PINVALUE);
  // Only the timeout handler ends this wait; it runs to completion before
  // this loop reads again, so a non-zero count means a finished evaluation.
  while (PingReceived == 0) {
  }
}

void TriggerPulse(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint8_t PINVALUE) {
  const std::uint32_t pulse_counts = kTriggerUs * TICKS_PER_US / kDelayCyclesPerCount;
  GPIOPinWrite(PORT, TRIGPIN, PINVALUE);
  ROM_SysCtlDelay(pulse_counts);
  GPIOPinWrite(PORT, TRIGPIN, 0);
  ROM_SysCtlDelay(pulse_counts);

  // Written before anything is armed: no handler can see them half-done.
  EndTime = MAX_END_TIMER_VALUE;
  PingSent = PingSent + 1;

  ROM_TimerLoadSet(TIMER0_BASE, TIMER_A, PING_INTERVAL_TICKS);
  ROM_TimerIntEnable(TIMER0_BASE, TIMER_TIMA_TIMEOUT);
  ROM_TimerEnable(TIMER0_BASE, TIMER_A);
  // The timer runs before the echo is armed, so every capture falls inside
  // the interval; an edge latched while masked is not one of this ping.
  GPIOIntClear(PORT, ECHOPIN);
  GPIOIntEnable(PORT, ECHOPIN);
}

void Stop_Ping(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN) {
  ROM_TimerDisable(TIMER0_BASE, TIMER_A);
  ROM_TimerIntDisable(TIMER0_BASE, TIMER_TIMA_TIMEOUT);
  GPIOIntClear(PORT, TRIGPIN);
  GPIOIntClear(PORT, ECHOPIN);
  GPIOIntDisable(PORT, ECHOPIN);
}

void ResetCounts() {
  PingSent = 0;
  PingReceived = 0;
  PingLost = 0;
  PingMax = 0;
  PingValid = 0;
  PingInvalid = 0;
  Inches = 0;
}

// The whole driver interface stays in the image, also the operations this
// application does not call (the counter accessors, the port-E handler), so a
// debugger or a test bench can reach them.
#define SONVEL_DRIVER_API [[gnu::used, gnu::section(".text.retained")]]

SONVEL_DRIVER_API int GetSent() { return static_cast<int>(PingSent); }
SONVEL_DRIVER_API int GetReceived() { return static_cast<int>(PingReceived); }
SONVEL_DRIVER_API int GetLost() { return static_cast<int>(PingLost); }
SONVEL_DRIVER_API int GetMax() { return static_cast<int>(PingMax); }
SONVEL_DRIVER_API int GetValid() { return static_cast<int>(PingValid); }
SONVEL_DRIVER_API int GetInvalid() { return static_cast<int>(PingInvalid); }

int GetInches() {
  const double inches = static_cast<double>(Inches);
  return static_cast<int>(inches * kCentimetresPerInch);
}

// Each echo handler: acknowledge the edge, time-stamp it with the running
// count, then mask the pin so that only the first falling edge after arming is
// captured. Every interrupt of the port is this edge: no other pin of the port
// ever has its interrupt unmasked.
void GPIOBIntHandler() {
  GPIOIntClear(GPIO_PORTB_BASE, kPortBEchoPin);
  EndTime = TimerValueGet(TIMER0_BASE, TIMER_A);
  GPIOIntDisable(GPIO_PORTB_BASE, kPortBEchoPin);
}

SONVEL_DRIVER_API void GPIOEIntHandler() {
  GPIOIntClear(GPIO_PORTE_BASE, PIN);
  EndTime = TimerValueGet(TIMER0_BASE, TIMER_A);
  GPIOIntDisable(GPIO_PORTE_BASE, PIN);
}

void PingIntervalHandler() {
  ROM_TimerIntClear(TIMER0_BASE, TIMER_TIMA_TIMEOUT);
  const long LastInches = Inches;
  PingReceived = PingReceived + 1;

  if (EndTime < SENSOR_LIMIT_TIMER_VALUE) {
    PingMax = PingMax + 1;
    Inches = kMaxInches;
  } else if (EndTime < MAX_END_TIMER_VALUE) {
    PingInvalid = PingInvalid + 1;
    Inches = kMaxInches;
  } else if (EndTime == MAX_END_TIMER_VALUE) {
    PingLost = PingLost + 1;
    Inches = kMaxInches;
  } else {
    PingValid = PingValid + 1;
    // An echo end captured before the moment the echo is taken to begin means
    // an object at the sensor face: a width of zero, not a wrapped difference.
    const unsigned long width_ticks = EndTime > START_TIMER_VALUE ? 0 : START_TIMER_VALUE - EndTime;
    const long MicroSeconds = static_cast<long>(width_ticks / TICKS_PER_US);
    Inches = MicroSeconds / static_cast<long>(kUsPerInch);
  }

  if (PingReceived > kUnlimitedEvaluations) {
    const long Delta = Inches - LastInches;
    if (Delta > kSlewLimitInches) {
      Inches = LastInches + kSlewLimitInches;
    } else if (Delta < -kSlewLimitInches) {
      Inches = LastInches - kSlewLimitInches;
    }
  }
}
