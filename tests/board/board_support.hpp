#pragma once
// Shared pieces of the board tests: where the image is, how a test boots it,
// the wiring and register addresses the tests observe, and small readers for
// what came out on the pins and the console.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvel/sim/escape.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::board_test {

using sim::CoreReg;
using sim::Harness;
using sim::HarnessOptions;
using sim::Picos;

// --- wiring and platform values the firmware is built around ---
inline constexpr std::uint32_t kPortB = 0x40005000;
inline constexpr std::uint32_t kPortE = 0x40024000;
inline constexpr std::uint32_t kPeriphGpioB = 0xf0000801;
inline constexpr std::uint32_t kPeriphGpioE = 0xf0000804;
inline constexpr std::uint32_t kIntGpioB = 17;  // vector position (16 + IRQ 1)
inline constexpr std::uint32_t kIntGpioE = 20;  // vector position (16 + IRQ 4)
inline constexpr unsigned kIrqGpioA = 0;        // NVIC numbers, as raise_irq takes them
inline constexpr unsigned kIrqGpioB = 1;
inline constexpr unsigned kIrqTimer0A = 19;     // vector position 35
inline constexpr std::uint32_t kTrigPin = 0x10;
inline constexpr std::uint32_t kEchoPin = 0x20;
inline constexpr std::uint32_t kClock50MHz = 0x01C00540;  // SYSDIV_4 | USE_PLL | XTAL_16MHZ | OSC_MAIN
inline constexpr std::uint32_t kClock66MHz = 0x01400540;  // SYSDIV_3: 400 MHz / 2 / 3

// --- core and peripheral registers (TM4C123GH6PM datasheet) ---
inline constexpr std::uint32_t kVtor = 0xE000ED08;
inline constexpr std::uint32_t kCpacr = 0xE000ED88;
inline constexpr std::uint32_t kTimer0 = 0x40030000;
inline constexpr std::uint32_t kGptmCtl = kTimer0 + 0x00C;  // bit 0 TAEN

// --- memory layout ---
inline constexpr std::uint32_t kRamVectors = 0x20000000;
inline constexpr unsigned kVectorCount = 155;
// The image uses about 1.2 KB of SRAM from 0x20000000 (vector copy, stack,
// driver variables); tests put their own format strings far above that.
inline constexpr std::uint32_t kScratch = 0x20006000;

// --- times ---
inline constexpr double kUs = 1e-6;
inline constexpr double kMs = 1e-3;
// UART1 at 9600 baud from the 16 MHz PIOSC: divisor 104 + 11/64, so one bit is
// 16 * 104.171875 / 16 MHz = 104.171875 us (9599.5 baud).
inline constexpr double kBitTimeUs = 104.171875;
// One 64th of the divisor moves the bit time by 1/64 * 16 / 16 MHz = 0.0156 us:
// a mean within a third of that pins the divisor the datasheet's rounding gives.
inline constexpr double kBitTimeToleranceUs = 0.005;
inline constexpr double kCharTimeUs = 10 * kBitTimeUs;

inline std::string elf_path() { return SONVEL_ELF; }

// Boots a board on the image; a missing image fails the test with the fix.
inline std::unique_ptr<Harness> make_board(HarnessOptions options = {}) {
  const std::string path = elf_path();
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error("firmware image " + path +
                             " not found: build the firmware first (make firmware)");
  }
  return std::make_unique<Harness>(path, std::move(options));
}

inline std::string describe(const sim::StopInfo& stop) {
  static const char* const names[] = {"Time",    "Symbol",     "Predicate", "Returned", "Fault",
                                      "HandlerLoop", "Timeout", "Breakpoint", "Watchpoint", "Step"};
  return std::string(names[static_cast<int>(stop.reason)]) + ": " + stop.message;
}

// Address of a Thumb function as a handler pointer holds it (bit 0 set).
inline std::uint32_t handler_address(const Harness& h, std::string_view name) {
  return h.symbol(name) | 1u;
}

// Stops at the entry of `main`: start-up done, nothing of main run yet.
inline void boot_to_main(Harness& h) {
  const sim::StopInfo stop = h.run_to("main", 1.0);
  if (stop.reason != sim::StopReason::Symbol) {
    throw std::runtime_error("the image did not reach main: " + describe(stop));
  }
}

// At main: the clock set as main sets it, and the sensor set up on port B.
inline void prepare_port_b_sensor(Harness& h, std::uint32_t clock_config = kClock50MHz) {
  boot_to_main(h);
  h.call("SysCtlClockSet", {clock_config});
  h.call("Ping_Init", {kPortB, kTrigPin, kEchoPin, kPeriphGpioB, kIntGpioB,
                       handler_address(h, "GPIOBIntHandler")});
}

struct DriverState {
  std::uint32_t sent = 0, received = 0, max = 0, invalid = 0, lost = 0, valid = 0;
  std::int32_t inches = 0;
  std::uint32_t end_time = 0;
};

inline DriverState read_driver_state(const Harness& h) {
  DriverState s;
  s.sent = h.var("PingSent");
  s.received = h.var("PingReceived");
  s.max = h.var("PingMax");
  s.invalid = h.var("PingInvalid");
  s.lost = h.var("PingLost");
  s.valid = h.var("PingValid");
  s.inches = static_cast<std::int32_t>(h.var("Inches"));
  s.end_time = h.var("EndTime");
  return s;
}

// One measurement as the application takes it: Continual_Ping, the distance in
// cm through GetInches, then Stop_Ping.
struct Measurement {
  std::int32_t cm = 0;
  DriverState state;
};

inline Measurement measure_on_port_b(Harness& h) {
  h.call("Continual_Ping", {kPortB, kTrigPin, kEchoPin, kTrigPin}, 1.0);
  Measurement m;
  m.state = read_driver_state(h);
  m.cm = static_cast<std::int32_t>(h.call("GetInches"));
  h.call("Stop_Ping", {kPortB, kTrigPin, kEchoPin});
  return m;
}

// A target `inches` away for the whole run.
inline sim::Scene target_at_inches(double inches) {
  sim::SceneEntry e;
  e.at = 0;
  e.target = sim::SceneEntry::Target::Distance;
  e.metres = inches * 0.0254;
  e.text = std::to_string(inches) + "in";
  return {e};
}

inline sim::Scene scene_of(sim::SceneEntry::Target target) {
  sim::SceneEntry e;
  e.at = 0;
  e.target = target;
  e.text = target == sim::SceneEntry::Target::Silent ? "silent" : "none";
  return {e};
}

// Writes a NUL-terminated string into scratch SRAM and returns its address.
inline std::uint32_t put_string(Harness& h, const std::string& text, std::uint32_t at = kScratch) {
  for (std::size_t i = 0; i < text.size(); ++i) h.write8(at + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
  h.write8(at + static_cast<std::uint32_t>(text.size()), 0);
  return at;
}

inline std::string bytes_of(const std::vector<sim::ConsoleByte>& bytes, std::size_t from = 0,
                            std::size_t count = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < bytes.size() && out.size() < count; ++i) out.push_back(static_cast<char>(bytes[i].byte));
  return out;
}

// Console bytes in failure messages written as the simulator writes outside
// text: "\r\n CM_4: 33\r\n".
using sim::escaped;

// Mean bit time on a UART line, from every pair of consecutive edges less than
// a frame apart: each gap is a whole number of bits.
inline double mean_bit_time_us(const std::vector<sim::Edge>& edges) {
  double total_us = 0;
  long bits = 0;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const double gap = sim::to_us(edges[i].t - edges[i - 1].t);
    const long n = std::lround(gap / kBitTimeUs);
    if (n < 1 || n > 9) continue;
    total_us += gap;
    bits += n;
  }
  return bits == 0 ? 0.0 : total_us / static_cast<double>(bits);
}

// Decodes 8N1 frames from a TX line's edges (idle high), sampling each bit at
// its middle with the given bit time.
inline std::string decode_uart(const std::vector<sim::Edge>& edges, double bit_us) {
  auto level_at = [&](Picos t) {
    bool level = true;
    for (const sim::Edge& e : edges) {
      if (e.t > t) break;
      level = e.level;
    }
    return level;
  };
  std::string out;
  const Picos bit = sim::from_us(bit_us);
  Picos search_from = 0;
  for (const sim::Edge& e : edges) {
    if (e.level || e.t < search_from) continue;  // a start bit begins with a fall
    std::uint8_t byte = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if (level_at(e.t + bit * (b + 1) + bit / 2)) byte |= static_cast<std::uint8_t>(1u << b);
    }
    out.push_back(static_cast<char>(byte));
    search_from = e.t + bit * 9 + bit / 2;  // past the middle of the stop bit
  }
  return out;
}

// The high pulses of a watched pin.
struct Pulse {
  Picos rise = 0;
  Picos fall = 0;
  double width_us() const { return sim::to_us(fall - rise); }
};

inline std::vector<Pulse> high_pulses(const std::vector<sim::Edge>& edges) {
  std::vector<Pulse> out;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (edges[i].level && !edges[i + 1].level) out.push_back({edges[i].t, edges[i + 1].t});
  }
  return out;
}


// --- the whole image running from reset ---
struct ReportLine {
  Picos t = 0;  // start bit of its first byte (the CR)
  long cm = 0;
};

// The report lines "\r\n CM_4: <int>\r\n" in the console output, in order.
inline std::vector<ReportLine> report_lines(const Harness& h) {
  const std::string text = h.console_text();
  const std::string head = "\r\n CM_4: ";
  std::vector<ReportLine> out;
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t end = at + head.size();
    std::size_t digits = end;
    if (digits < text.size() && text[digits] == '-') ++digits;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (text.compare(digits, 2, "\r\n") != 0) continue;  // cut off by the end of the run
    out.push_back({h.console()[at].t, std::stol(text.substr(end, digits - end))});
  }
  return out;
}

struct BootRun {
  std::unique_ptr<Harness> board;
  std::vector<Picos> timer_starts;  // writes of GPTMCTL that set TAEN
  std::vector<ReportLine> reports;
  Picos banner_start = 0;
};

inline const std::string kBanner = "\x1b[2JRange Finder example\r\n";

// Runs the image from reset for `seconds`; it must keep running throughout.
inline BootRun boot_and_run(HarnessOptions options, double seconds) {
  BootRun run;
  run.board = make_board(std::move(options));
  Harness& h = *run.board;
  h.on_mmio([&run](const sim::MmioAccess& a) {
    if (a.write && a.address == kGptmCtl && (a.value & 1u) != 0) run.timer_starts.push_back(a.t);
  });
  const sim::StopInfo stop = h.run_for(seconds);
  if (stop.reason != sim::StopReason::Time) throw std::runtime_error("run stopped early: " + describe(stop));
  const std::string text = h.console_text();
  if (text.rfind(kBanner, 0) != 0) throw std::runtime_error("no banner first: " + escaped(text));
  run.banner_start = h.console().front().t;
  run.reports = report_lines(h);
  return run;
}

// Every gap between consecutive report lines lies in [nominal, nominal + slack].
inline void expect_report_period(const std::vector<ReportLine>& reports, double nominal_s, double slack_s) {
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const double period = sim::to_s(reports[i].t - reports[i - 1].t);
    EXPECT_GE(period, nominal_s) << "cycle " << i;
    EXPECT_LE(period, nominal_s + slack_s) << "cycle " << i;
  }
}

}  // namespace sonvel::board_test
