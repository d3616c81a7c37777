// --trace-filter: the register trace of the shipped image kept to some
// peripherals, by name or by family, and nothing of theirs lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

// The trace's lines, and the peripheral column (the fifth) of each.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string peripheral_of(const std::string& line) {
  std::istringstream in(line);
  std::string field;
  for (int i = 0; i < 5; ++i) in >> field;
  return field;
}

TEST(TraceFilter, KeepsExactlyTheAccessesOfTheNamedPeripherals) {
  SONVEL_NEED_FIRMWARE();
  const std::string all_path = temp_path("all.trace");
  ASSERT_EQ(run_sim("--fast --time 5 --console /dev/null --trace-mmio " + all_path).status, 0);
  const std::vector<std::string> all = lines_of(slurp(all_path));
  struct Case {
    const char* filter;
    std::set<std::string> kept;
  };
  // The console is UART1 and the interval timer Timer0; the sensor is on port B
  // and the LED on port F, the only GPIO ports the firmware touches.
  const Case cases[] = {
      {"UART1,TIMER0", {"UART1", "TIMER0"}},
      {"gpio", {"GPIOB", "GPIOF"}},
      {"SYSCTL", {"SYSCTL"}},
  };
  for (const Case& c : cases) {
    const std::string path = temp_path("filtered.trace");
    const Result r = run_sim(std::string("--fast --time 5 --console /dev/null --trace-mmio ") + path +
                             " --trace-filter " + c.filter);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    std::set<std::string> seen;
    for (const std::string& line : all) {
      if (c.kept.count(peripheral_of(line)) == 0) continue;
      expected.push_back(line);
      seen.insert(peripheral_of(line));
    }
    EXPECT_EQ(seen, c.kept) << c.filter << ": the firmware uses each of them in 5 s";
    EXPECT_TRUE(lines_of(slurp(path)) == expected) << c.filter;
  }
}

TEST(TraceFilter, BadFiltersAreOneLineErrors) {
  SONVEL_NEED_FIRMWARE();
  const std::string path = temp_path("bad.trace");
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--trace-mmio " + path + " --trace-filter UART7", "--trace-filter: no peripheral 'UART7' (the board has GPIOA,"},
      {"--trace-mmio " + path + " --trace-filter UART1,,TIMER0", "--trace-filter: an empty name in 'UART1,,TIMER0'"},
      {"--trace-filter UART1", "--trace-filter requires --trace-mmio"},
  };
  for (const Case& c : cases) {
    const Result r = run_sim("--fast --time 1 " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace sonvel::cli_test
