// --wave: the picture of one measurement cycle and of the readings, as an SVG
// that a renderer (rsvg-convert) draws, with times and readings that follow
// from the firmware's timing and the physics of the echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

double number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1.0;
  return std::stod(m[1]);
}

std::string draw(const std::string& name, const std::string& args) {
  const std::string svg = temp_path(name + ".svg");
  const Result r = run_sim("--fast --console /dev/null --wave " + svg + " " + args);
  EXPECT_EQ(r.status, 0) << r.err;
  if (have("rsvg-convert")) {
    EXPECT_EQ(shell("rsvg-convert " + svg + " -o " + svg + ".png"), 0) << "rsvg-convert cannot draw " << svg;
  }
  return slurp(svg);
}

// A target at 35 cm = 13.78 in: an echo of 13.78 x 148 us = 2.039 ms; the
// firmware truncates to 13 in and prints 13 x 2.54 = 33 cm.
TEST(Wave, CycleTimesAndReadingsOfATargetAt35cm) {
  SONVEL_NEED_FIRMWARE();
  const std::string svg = draw("35cm", "--time 15 --scene 0s:35cm");
  EXPECT_NE(svg.find("a target at 35.0 cm"), std::string::npos);
  EXPECT_NE(svg.find("high 2.039 ms = 13.78 in at 148 µs/in"), std::string::npos) << svg;
  // A 10 us trigger pulse (a little longer: the pin is written by code).
  const double trigger_us = number_after(svg, R"(trigger falls \+([0-9.]+) µs)");
  EXPECT_GE(trigger_us, 10.0);
  EXPECT_LT(trigger_us, 11.0);
  // 50 ms interval, then SysCtlDelay(1000000) of 3 cycles each at 50 MHz: 60 ms.
  const double cycle_ms = number_after(svg, R"(next trigger \+([0-9.]+) ms)");
  EXPECT_GE(cycle_ms, 110.0);
  EXPECT_LT(cycle_ms, 111.0);
  EXPECT_NE(svg.find(R"(: "\r\n CM_4: 33\r\n")"), std::string::npos);
  EXPECT_NE(svg.find("(4.500 s)"), std::string::npos) << "the LED's 4.5 s";
  const auto readings = all(svg, R"(<title>[0-9.]+ s: (-?[0-9]+) cm</title>)");
  // The first report comes after the 4.5 s blink, then one every ~110 ms.
  EXPECT_GE(readings.size(), 90u);
  for (const std::string& cm : readings) EXPECT_EQ(cm, "33");
  EXPECT_NE(svg.find("<title>true distance 35.0 cm from 0.00 µs</title>"), std::string::npos);
}

TEST(Wave, SensorFaultsShowInTheCycleAndTheReadings) {
  SONVEL_NEED_FIRMWARE();
  struct Case {
    const char* args;
    const char* in_picture;  // in the cycle's marks
    const char* reading;     // every reading
    const char* title;       // the cycle's title names the fault
  };
  const Case cases[] = {
      // No echo at all: no cycle holds one, the first whole cycle is drawn.
      {"--time 6 --scene 0s:35cm --sensor-fault silent", "(no whole echo and report in any cycle)", "365",
       ", sensor fault silent"},
      // The 5 us flip 1 ms after the trigger falls ends the "echo" 1000 - 461 = 539 us
      // after it rose: 3.64 in, printed as 3 in = 7 cm.
      {"--time 6 --scene 0s:35cm --sensor-fault glitch", "high 539.0 µs = 3.64 in", "7", ", sensor fault glitch"},
      // Nothing in range: the module's own 38 ms pulse, reported as 365.
      {"--time 6 --scene 0s:none", "high 38.000 ms", "365", "nothing in range"},
  };
  for (const Case& c : cases) {
    const std::string svg = draw("fault", c.args);
    EXPECT_NE(svg.find(c.in_picture), std::string::npos) << c.args;
    EXPECT_NE(svg.find(c.title), std::string::npos) << c.args;
    const auto readings = all(svg, R"(<title>[0-9.]+ s: (-?[0-9]+) cm</title>)");
    EXPECT_GE(readings.size(), 10u) << c.args;
    for (const std::string& cm : readings) EXPECT_EQ(cm, c.reading) << c.args;
  }
}

// The glitch, 1 ms after the trigger falls (about 1.01 ms into the cycle),
// ends the echo there: the zoom on the cycle's start reaches past it.
TEST(Wave, TheZoomHoldsTheGlitch) {
  SONVEL_NEED_FIRMWARE();
  const std::string svg = draw("glitch", "--time 6 --scene 0s:35cm --sensor-fault glitch");
  EXPECT_GT(number_after(svg, R"(Its first ([0-9.]+) ms:)"), 1.01) << svg;
}

// Short runs: the time axis's ticks read apart (0.002 s steps as 0.002, 0.004).
TEST(Wave, TicksOfShortRunsReadApart) {
  SONVEL_NEED_FIRMWARE();
  for (const char* time : {"0.02", "0.4", "3"}) {
    const std::string svg = draw("ticks", std::string("--time ") + time);
    const auto ticks = all(svg, R"(class="tick" text-anchor="middle">([^<]*)<)");
    ASSERT_GE(ticks.size(), 3u) << time;
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_NE(ticks[i], ticks[i - 1]) << time << ": " << ticks[i];
  }
}

TEST(Wave, AnUnwritablePictureIsBadInput) {
  SONVEL_NEED_FIRMWARE();
  const Result r = run_sim("--fast --time 1 --wave /nonexistent/dir/w.svg");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--wave: cannot write '/nonexistent/dir/w.svg'"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace sonvel::cli_test
