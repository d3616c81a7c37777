// --control: the scenario's set, drive-pin and delay steps, one per line, from
// standard input, a file or a FIFO that one script after another writes to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

// (time, cm) of every report line in a run's JSON report.
std::vector<std::pair<double, long>> reports(const std::string& json) {
  std::vector<std::pair<double, long>> found;
  const std::regex re(R"(\{\s*"t_s": ([0-9.]+),\s*"cm": (-?[0-9]+)\s*\})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
    found.emplace_back(std::stod((*it)[1]), std::stol((*it)[2]));
  return found;
}

// Every report printed inside (from, to) of simulated time reads `cm`; there is one at least.
void expect_reports(const std::vector<std::pair<double, long>>& all, double from, double to, long cm) {
  std::size_t seen = 0;
  for (const auto& [t, value] : all) {
    if (t <= from || t >= to) continue;
    ++seen;
    EXPECT_EQ(value, cm) << "report at " << t << " s";
  }
  EXPECT_GT(seen, 0u) << "no report between " << from << " and " << to << " s";
}

// A report is printed ~50 ms after its trigger, and the sensor takes the target
// in force at the trigger: around each change, 0.2 s is left out.
TEST(Control, StepLinesFromStandardInputWithDelays) {
  SONVEL_NEED_FIRMWARE();
  const std::string script = temp_path("control.txt"), report = temp_path("control.json");
  { std::ofstream(script) << "# a comment, then a blank line\n\ndelay 5s\nset target=45cm\ndelay 1s\nset target=none\n"
                             "delay 1s\nset target=35cm fault=glitch\n"; }
  const int status = shell(sim_binary() + " --fast --time 9 --scene 0s:35cm --console /dev/null --control - --report " +
                           report + " " + firmware_elf() + " <" + script + " 2>/dev/null");
  ASSERT_EQ(status, 0);
  const auto all = reports(slurp(report));
  expect_reports(all, 0.0, 5.0, 33);   // 35 cm = 13.78 in -> 13 in -> 33 cm
  expect_reports(all, 5.2, 6.0, 43);   // 45 cm = 17.72 in -> 17 in -> 43 cm
  expect_reports(all, 6.2, 7.0, 365);  // nothing in range
  // The glitch 1 ms after the trigger ends the "echo" 539 us after it rose: 3 in, 7 cm.
  expect_reports(all, 7.2, 9.0, 7);
}

TEST(Control, FifoTakesOneScriptAfterAnother) {
  SONVEL_NEED_FIRMWARE();
  const std::string fifo = temp_path("control.fifo"), report = temp_path("fifo.json");
  std::remove(fifo.c_str());  // an earlier process of the same pid may have left it
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Background sim({"--realtime", "--time", "8", "--scene", "0s:35cm", "--console", "/dev/null", "--control", fifo,
                  "--report", report, firmware_elf()},
                 "fifo");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(shell("echo 'set target=45cm' >" + fifo), 0);
  // The second script comes at about 5.5 s of wall (and simulated) time; a
  // loaded machine may deliver it up to a second late without failing the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(shell("echo 'set target=none' >" + fifo), 0);
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  const auto all = reports(slurp(report));
  expect_reports(all, 4.5, 5.3, 43);
  expect_reports(all, 6.9, 8.0, 365);
}

// A target set while the board runs, by a control line or a scenario step,
// is the true distance the picture draws from then on.
TEST(Control, TheTargetSetWhileRunningIsTheTruthInThePicture) {
  SONVEL_NEED_FIRMWARE();
  const std::string scenario = temp_path("set.yaml");
  {
    std::ofstream(scenario) << "scene: 0s:35cm,7s:80cm\n"
                               "steps:\n  - delay: 6s\n  - set: {target: 45cm}\n  - delay: 2s\n";
  }
  const std::string how[] = {
      "--scene 0s:35cm,7s:80cm --control - <<<$'delay 6s\\nset target=45cm'",
      "--scenario " + scenario,
  };
  for (const std::string& set_by : how) {
    const std::string svg = temp_path("live.svg");
    const int status = shell("bash -c \"" + sim_binary() + " --fast --time 8 --console /dev/null --wave " +
                             svg + " " + set_by + " " + firmware_elf() + " 2>/dev/null\"");
    ASSERT_EQ(status, 0) << set_by;
    const std::string picture = slurp(svg);
    EXPECT_NE(picture.find("<title>true distance 35.0 cm from 0.00 µs</title>"), std::string::npos) << set_by;
    EXPECT_NE(picture.find("<title>true distance 45.0 cm from 6.0"), std::string::npos) << set_by << picture;
    EXPECT_EQ(picture.find("true distance 80.0 cm"), std::string::npos)
        << set_by << ": the set target replaces the scene";
  }
}

// A type step, in a scenario or as a control line, sends its bytes into a
// UART's RX pin as a terminal would: a small image that echoes UART0 sends
// them back on TX, whole and in order (\r as the carriage return a terminal
// sends), once the image has set its UART up.
TEST(Control, TypedTextReachesTheUartsRxPin) {
  const std::string echo = test_image("uart_echo");
  const std::string scenario = temp_path("type.yaml"), lines = temp_path("type.txt");
  { std::ofstream(scenario) << "steps:\n  - delay: 10ms\n  - type: {text: \"ping\\r\", uart: 0}\n  - type: {text: 'pong\\r', uart: 0}\n"
                               "  - delay: 50ms\n"; }
  { std::ofstream(lines) << "type \"ab\\x63\\r\" uart=0\ndelay 20ms\ntype \"de\" uart=0\n"; }
  struct Case {
    std::string args;
    std::string echoed;
  };
  const Case cases[] = {
      {"--scenario " + scenario, "ping\rpong\r"},
      {"--time 0.2 --control - <" + lines, "abc\rde"},
  };
  for (const Case& c : cases) {
    const std::string uart0 = temp_path("echo.out");
    const int status = shell(sim_binary() + " --fast --console /dev/null --uart0 " + uart0 + " " + c.args + " " + echo +
                             " 2>/dev/null");
    EXPECT_EQ(status, 0) << c.args;
    EXPECT_EQ(slurp(uart0), c.echoed) << c.args;
  }
}

TEST(Control, BadControlLinesEndTheRunWithOneLine) {
  SONVEL_NEED_FIRMWARE();
  const std::string directory = temp_path("dir");
  std::filesystem::create_directories(directory);  // an earlier process of the same pid may have left it
  struct Case {
    std::string input;    // standard input, for --control -
    std::string control;  // the option's value
    std::string message;
  };
  const Case cases[] = {
      {"set target=35cm\nset target=35parsecs\n", "-", "--control line 2: step (set): target:"},
      {"wait-line \"Range Finder example\"\n", "-", "--control line 1: step (wait-line 'Range Finder example'): "
                                                   "a control line is a set, drive-pin, type or delay step"},
      {"frobnicate\n", "-", "--control line 1: step (frobnicate):"},
      {"type \"a\\q\"\n", "-", "--control line 1: step (type): text: unknown escape \\q"},
      {"type x uart=2\n", "-", "--control line 1: step (type): uart: '2' is neither 0 nor 1"},
      {"", "/nonexistent/control", "--control: cannot read '/nonexistent/control'"},
      {"", directory, "--control: '" + directory + "' is neither a FIFO (mkfifo) nor a file"},
  };
  for (const Case& c : cases) {
    const std::string input = temp_path("bad_input"), err = temp_path("bad_err");
    { std::ofstream(input) << c.input; }
    const int status = shell(sim_binary() + " --fast --time 2 --console /dev/null --control " + c.control + " " +
                             firmware_elf() + " <" + input + " 2>" + err);
    const std::string text = slurp(err);
    EXPECT_EQ(status, 2) << c.input << text;
    EXPECT_NE(text.find("sonvel-sim: " + c.message), std::string::npos) << text;
    // The error, then (for a line met during the run) the run's summary.
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find(c.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sonvel::cli_test
