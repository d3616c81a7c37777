#pragma once
// Ultrasonic ranging driver: one sensor with a trigger output and an echo
// input on one GPIO port, timed against Timer0A.
//
// One measurement: Ping_Init, Continual_Ping, read the results, Stop_Ping.
// Continual_Ping triggers the sensor and starts a 50 ms interval on Timer0A;
// the echo handler stores the count at the echo's falling edge; the timeout
// handler classifies that count and sets the distance.
#include <cstdint>

// Timing constants, derived from the system clock by Ping_Init. Timer0A counts
// down one per tick from PING_INTERVAL_TICKS, so a later moment has a smaller count.
extern unsigned long TICKS_PER_US;              // system-clock ticks per microsecond
extern unsigned long PING_INTERVAL_TICKS;       // 50,000 us: the timer's load value
extern unsigned long START_TIMER_VALUE;         // 450 us after the start: the echo is taken to begin
extern unsigned long SENSOR_LIMIT_TIMER_VALUE;  // an echo of 36,000 us, the sensor's limit, ends here
extern unsigned long MAX_END_TIMER_VALUE;       // an echo of 21,312 us (144 inches) ends here; also "no echo"

// Measurement state, shared with the two handlers. The application reads it
// through the accessors only.
extern unsigned long EndTime;               // count at the echo's falling edge, or MAX_END_TIMER_VALUE
extern unsigned long PingSent;              // trigger pulses since the last ResetCounts
extern volatile unsigned long PingReceived; // intervals evaluated since the last ResetCounts
extern unsigned long PingMax;               // echo beyond the sensor's limit
extern unsigned long PingInvalid;           // echo beyond 144 inches, within the limit
extern unsigned long PingLost;              // no echo end captured
extern unsigned long PingValid;             // a distance was measured
extern long Inches;                         // current distance in whole inches, 0 to 144
extern std::uint8_t PIN;                    // echo pin of the port-E sensor (GPIOEIntHandler)

// Sets up the port, the pins, the echo interrupt, the timing constants and
// Timer0 (stopped, 50 ms, periodic). PERIPHERAL, PORTINT and INTHANDLER must
// belong to PORT; the system clock must already have its final frequency.
void Ping_Init(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint32_t PERIPHERAL,
               std::uint32_t PORTINT, void (*INTHANDLER)());
// One measurement: returns once the first interval has been evaluated (~50 ms).
// PINVALUE is written through TRIGPIN's mask to drive the trigger high.
void Continual_Ping(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint8_t PINVALUE);
// The 10 us trigger pulse, then the timer start and the echo arming.
void TriggerPulse(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN, std::uint8_t PINVALUE);
// Stops the timer and masks the driver's interrupts; the results stay readable.
void Stop_Ping(std::uint32_t PORT, std::uint8_t TRIGPIN, std::uint8_t ECHOPIN);
// Zeroes the counters and the distance.
void ResetCounts();

int GetSent();
int GetReceived();
int GetLost();
int GetMax();
int GetValid();
int GetInvalid();
// The distance in whole centimetres (Inches x 2.54, truncated).
int GetInches();

// Echo handlers: port B pin 5, and port E with the pin mask in PIN.
void GPIOBIntHandler();
void GPIOEIntHandler();
// Timer0A timeout: evaluates the interval.
void PingIntervalHandler();
