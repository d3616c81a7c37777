// The console and the debug UART on a pseudo-terminal, as a person opens them
// with picocom or tio: a stable link to the pty, --wait-reader so that the
// first byte reaches a program that discards what is pending when it opens a
// port, pacing that follows the pty, and lost bytes counted only once a reader
// has come.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

const std::string kBanner = "\033[2JRange Finder example\r\n";

// A terminal program on `link` for a few seconds, under `script` (both want a
// terminal of their own), logging what it receives; the log's contents.
std::string watch_with(const std::string& client, const std::string& link, const std::string& name) {
  const std::string log = temp_path(name + ".log");
  std::string command;
  if (client == "picocom") {
    // Exits 5.5 s after the last byte, or when the pty goes away.
    command = "picocom -q -b 9600 -x 5500 -g " + log + " " + link;
  } else {
    command = "tio -b 9600 --mute --log --log-file " + log + " " + link;
  }
  // tio stays until it is told to go: after the 6 s run and a margin.
  const std::string limit = client == "picocom" ? "20" : "9";
  shell("timeout -s INT " + limit + " script -qfec '" + command + "' /dev/null >/dev/null 2>&1");
  return slurp(log);
}

TEST(Pty, TerminalProgramsShowTheBannerThroughTheLink) {
  SONVEL_NEED_FIRMWARE();
  for (const std::string client : {"picocom", "tio"}) {
    if (!have(client) || !have("script")) GTEST_SKIP() << client << " missing: run scripts/bootstrap";
    const std::string link = temp_path(client + ".link");
    Background sim({"--time", "6", "--scene", "0s:35cm", "--console", "pty:" + link, "--wait-reader", firmware_elf()},
                   client);
    ASSERT_TRUE(wait_for_path(link)) << sim.err();
    const std::string seen = watch_with(client, link, client);
    EXPECT_EQ(sim.wait(), 0) << sim.err();
    EXPECT_EQ(seen.substr(0, kBanner.size()), kBanner) << client << " saw: " << seen;
    // 35 cm = 13.78 in: 13 whole inches, 33 cm; the first report ~4.6 s in.
    EXPECT_NE(seen.find("\r\n CM_4: 33\r\n"), std::string::npos) << client << " saw: " << seen;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link outlives the run";
    EXPECT_NE(sim.err().find("sonvel-sim: console link " + link + " -> /dev/pts/"), std::string::npos) << sim.err();
  }
}

TEST(Pty, DebugUartGoesWhereUart0Says) {
  const std::string image = test_image("uart0_hello");
  const std::string expected = "UART0: debug port\r\n";
  // To a file: the bytes as sent, while the console (UART1) stays empty.
  const std::string file = temp_path("uart0.bin"), console = temp_path("uart1.bin");
  const int status = shell(sim_binary() + " --fast --time 0.1 --console " + console + " --uart0 " + file + " " +
                           image + " 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(file), expected);
  EXPECT_EQ(slurp(console), "");
  // To a pty, through picocom, which sees the first byte.
  if (!have("picocom") || !have("script")) GTEST_SKIP() << "picocom missing: run scripts/bootstrap";
  const std::string link = temp_path("uart0.link");
  Background sim({"--time", "2", "--console", "/dev/null", "--uart0", "pty:" + link, "--wait-reader", image}, "uart0");
  ASSERT_TRUE(wait_for_path(link)) << sim.err();
  EXPECT_EQ(watch_with("picocom", link, "uart0"), expected);
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("sonvel-sim: uart0 on /dev/pts/"), std::string::npos) << sim.err();
}

// The simulated-to-wall ratio the summary gives.
double real_time_ratio(const std::string& err) { return number_in(err, R"(\(([0-9.]+)x real time\))"); }

TEST(Pty, PacingFollowsTheConsole) {
  SONVEL_NEED_FIRMWARE();
  // Standard output is a file here: only the pty asks for the wall clock.
  const Result paced = run_sim("--time 1 --console pty");
  EXPECT_EQ(paced.status, 0) << paced.err;
  EXPECT_LE(real_time_ratio(paced.err), 1.0) << paced.err;
  EXPECT_GT(real_time_ratio(paced.err), 0.0) << paced.err;
  const Result file = run_sim("--time 20 --console /dev/null");
  EXPECT_GT(real_time_ratio(file.err), 1.0) << "a console in a file is not paced: " << file.err;
}

TEST(Pty, DroppedBytesAreCountedOnlyOnceAReaderCame) {
  SONVEL_NEED_FIRMWARE();
  // Ten minutes of reports (about 70 kB) to a pty nobody opens: nobody lost them.
  const std::string report = temp_path("unread.json");
  const Result unread = run_sim("--fast --time 600 --console pty --report " + report);
  EXPECT_EQ(unread.status, 0) << unread.err;
  EXPECT_EQ(unread.err.find("dropped"), std::string::npos) << unread.err;
  EXPECT_EQ(slurp(report).find("console_dropped"), std::string::npos) << slurp(report);

  // A reader opens the pty and never reads: what the pty cannot hold is lost, and counted.
  const std::string link = temp_path("stalled.link"), stalled = temp_path("stalled.json");
  Background sim({"--fast", "--time", "600", "--console", "pty:" + link, "--wait-reader", "--report", stalled,
                  firmware_elf()},
                 "stalled");
  ASSERT_TRUE(wait_for_path(link)) << sim.err();
  const int reader = ::open(link.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  ::close(reader);
  std::smatch in_json, in_summary;
  const std::string json = slurp(stalled), err = sim.err();
  ASSERT_TRUE(std::regex_search(json, in_json, std::regex("\"console_dropped\": ([0-9]+),\n"))) << json;
  ASSERT_TRUE(std::regex_search(
      err, in_summary, std::regex("stopped: time; ([0-9]+) console bytes dropped: the pty reader fell behind\n")))
      << err;
  EXPECT_GT(std::stoull(in_json[1]), 0u);
  EXPECT_EQ(in_json[1], in_summary[1]);
}

TEST(Pty, BadPtyOptionsAreOneLineErrors) {
  SONVEL_NEED_FIRMWARE();
  const std::string file = temp_path("regular");
  { std::ofstream(file) << "x"; }
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--wait-reader --console /dev/null", "--wait-reader: there is no pty to wait on"},
      {"--console pty:", "--console pty:LINK: the link's name is empty"},
      {"--console pty:" + file, "'" + file + "' exists and is not a symbolic link"},
      {"--uart0 pty:/nonexistent/dir/link", "--uart0 pty:LINK: cannot make the link '/nonexistent/dir/link'"},
      {"--console " + file + " --uart0 " + file, "--console and --uart0 both to '" + file + "'"},
      {"--console pty:" + file + ".link --uart0 pty:" + file + ".link",
       "--console and --uart0 both to 'pty:" + file + ".link'"},
  };
  for (const Case& c : cases) {
    const Result r = run_sim("--fast --time 1 " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
  }
  EXPECT_EQ(slurp(file), "x") << "a refused link must leave the file alone";
}

// The link is made under a temporary name beside it, LINK.new-<pid>: a file
// of that name is someone else's and stays. A link to a pty that is open
// belongs to a run going on: a second run refuses it and leaves it be.
TEST(Pty, ALinkIsNeverTakenFromAnotherRunOrAFile) {
  SONVEL_NEED_FIRMWARE();
  const std::string link = temp_path("shared.link"), pid_file = temp_path("shared.pid");
  // exec keeps the shell's pid, which names the temporary link.
  const int status = shell("sh -c 'echo $$ >" + pid_file + "; printf precious >" + link + ".new-$$; exec " +
                           sim_binary() + " --fast --time 1 --console pty:" + link + " " + firmware_elf() +
                           "' >/dev/null 2>&1");
  EXPECT_EQ(status, 0);
  std::string pid = slurp(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  EXPECT_EQ(slurp(link + ".new-" + pid), "precious");
  std::remove((link + ".new-" + pid).c_str());

  Background first({"--realtime", "--time", "20", "--console", "pty:" + link, firmware_elf()}, "first");
  ASSERT_TRUE(wait_for_path(link)) << first.err();
  const std::string owner = std::filesystem::read_symlink(link);
  const Result second = run_sim("--fast --time 1 --console pty:" + link);
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("--console pty:LINK: '" + link + "' points at a pty that is open"), std::string::npos)
      << second.err;
  EXPECT_EQ(std::filesystem::read_symlink(link), owner);
}

}  // namespace
}  // namespace sonvel::cli_test
