// Where a run writes: each output is checked against every input and every
// other output before anything is opened (the same file by device and inode,
// whatever the path's form), a FIFO output waits for its reader without
// holding off a stop signal, and the run's result goes to a JUnit file and
// its console to a log beside the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

TEST(Outputs, AnOutputOntoAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
  SONVEL_NEED_FIRMWARE();
  const std::string dir = temp_path("places");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string image = dir + "/image.elf", scene = dir + "/scene.txt", control = dir + "/control.txt",
                    scenario = dir + "/run.yaml", kept = dir + "/kept";
  std::filesystem::copy_file(firmware_elf(), image);
  { std::ofstream(scene) << "0s:35cm\n"; }
  { std::ofstream(control) << "set target=45cm\n"; }
  { std::ofstream(scenario) << "steps: [delay: 1s]\n"; }
  { std::ofstream(kept) << "kept"; }
  ::symlink(kept.c_str(), (dir + "/alias").c_str());
  ::link(kept.c_str(), (dir + "/hard").c_str());
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--report " + image + " " + image, "--report would overwrite the firmware image '" + image + "'"},
      {"--vcd " + dir + "/../" + std::filesystem::path(dir).filename().string() + "/image.elf " + image,
       "--vcd would overwrite the firmware image"},
      {"--scene " + scene + " --vcd " + scene + " " + image, "--vcd would overwrite the --scene file '" + scene + "'"},
      {"--control " + control + " --trace-mmio " + control + " " + image, "--trace-mmio would overwrite the --control file"},
      {"--scenario " + scenario + " --junit " + scenario + " " + image, "--junit would overwrite the --scenario file"},
      {"--vcd " + kept + " --trace-mmio " + kept + " --report " + kept + " " + image,
       "--vcd and --trace-mmio both to '" + kept + "': give each its own place"},
      {"--vcd " + kept + " --report " + dir + "/./kept " + image, "--vcd and --report both to"},
      {"--vcd " + kept + " --report " + dir + "/alias " + image, "--vcd and --report both to"},
      {"--vcd " + kept + " --report " + dir + "/hard " + image, "--vcd and --report both to"},
      {"--console " + kept + " --console-log " + kept + " " + image, "--console and --console-log both to"},
      {"--vcd " + dir + "/new --report " + dir + "/new " + image, "--vcd and --report both to"},
      {"--console pty:" + kept + " --report " + kept + " " + image, "--console and --report both to"},
      {"--uart0 - " + image, "--console and --uart0 both to '-'"},
  };
  for (const Case& c : cases) {
    const std::string out = temp_path("places.out"), err = temp_path("places.err");
    const int status = shell(sim_binary() + " --fast --time 1 " + c.args + " >" + out + " 2>" + err + " </dev/null");
    const std::string text = slurp(err);
    EXPECT_EQ(status, 2) << c.args << ": " << text;
    EXPECT_NE(text.find("sonvel-sim: " + c.message), std::string::npos) << c.args << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.args << ": " << text;
  }
  // Nothing was written over.
  EXPECT_EQ(slurp(image), slurp(firmware_elf()));
  EXPECT_EQ(slurp(kept), "kept");
  EXPECT_EQ(slurp(scene), "0s:35cm\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));

  // A device is anybody's: both UARTs may go to /dev/null.
  const Result shared = run_sim("--fast --time 1 --console /dev/null --uart0 /dev/null --vcd /dev/null");
  EXPECT_EQ(shared.status, 0) << shared.err;
}

// A FIFO output opens once its reader has: a reader that never comes is told
// on stderr, and a stop signal ends the wait with one line and exit status 4,
// the files of the run untouched.
TEST(Outputs, AFifoOutputWaitsForItsReaderAndASignalEndsTheWait) {
  SONVEL_NEED_FIRMWARE();
  const std::string fifo = temp_path("out.fifo"), report = temp_path("fifo_report.json");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(report) << "earlier"; }
  {
    Background sim({"--fast", "--time", "1", "--console", "/dev/null", "--vcd", fifo, "--report", report, firmware_elf()},
                   "fifo_wait");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim.err().find("waiting for a reader on the FIFO") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(sim.err().find("sonvel-sim: waiting for a reader on the FIFO '" + fifo + "' (--vcd)\n"), std::string::npos)
        << sim.err();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 4) << sim.err();
    EXPECT_NE(sim.err().find("sonvel-sim: --vcd: no reader came on the FIFO '" + fifo + "' before the run was terminated\n"),
              std::string::npos)
        << sim.err();
    EXPECT_EQ(sim.err().find("Interrupted system call"), std::string::npos) << sim.err();
  }
  EXPECT_EQ(slurp(report), "earlier");

  // With a reader, the waveform goes through the FIFO whole.
  const std::string got = temp_path("fifo.vcd");
  const int reader = shell("cat " + fifo + " >" + got + " &");
  ASSERT_EQ(reader, 0);
  const Result r = run_sim("--fast --time 1 --console /dev/null --vcd " + fifo);
  EXPECT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(slurp(got).find("$enddefinitions $end"), std::string::npos);
}

// The terminal the run shows its console on closes (its window, an ssh
// session): SIGHUP ends the run as SIGTERM would, the report written whole
// and the console's lost writes not taken for a failed output.
TEST(Outputs, ATerminalThatClosesEndsTheRunWithItsOutputsWritten) {
  SONVEL_NEED_FIRMWARE();
  if (!have("script")) GTEST_SKIP() << "script missing (util-linux)";
  const std::string report = temp_path("hangup.json"), vcd = temp_path("hangup.vcd");
  std::remove(report.c_str());
  const pid_t terminal = test_support::spawn(
      {"script", "-qfec", sim_binary() + " --realtime --time 60 --vcd " + vcd + " --report " + report + " " + firmware_elf(),
       "/dev/null"},
      {.own_process_group = true});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(-terminal, SIGKILL);  // the terminal goes: its pty hangs up on the run
  ::waitpid(terminal, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slurp(report).find("\"stopped\"") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string json = slurp(report);
  EXPECT_NE(json.find("\"stopped\": \"hung up\""), std::string::npos) << json;
  EXPECT_NE(slurp(vcd).find("$enddefinitions $end"), std::string::npos);
}

// The run's result as a JUnit file a CI system reads (checked by xmllint),
// passed or failed with the message of the failure, and the console's bytes
// in a log beside wherever the console goes.
TEST(Outputs, JunitResultAndConsoleLog) {
  SONVEL_NEED_FIRMWARE();
  if (!have("xmllint")) GTEST_SKIP() << "xmllint missing: run scripts/bootstrap";
  struct Case {
    std::string args;
    int status;
    std::string failures;  // the testsuite's count
    std::string text;      // in the file
    std::string log;       // the start of the console log
  };
  const std::string bad_control = temp_path("bad.control");
  { std::ofstream(bad_control) << "frobnicate\n"; }
  // 35 cm reads 33 (13.78 in, truncated to 13 in).
  const Case cases[] = {
      {"--expect-line ' CM_4: 33'", 0, "failures=\"0\"", "console expectations: stopped: expectations met",
       "\033[2JRange Finder example\r\n"},
      {"--fail-text 'CM_4: 33'", 3, "failures=\"1\"", "<failure type=\"expectation\">fail text 'CM_4: 33' seen at 4.5",
       "\033[2JRange Finder example\r\n"},
      // A run the firmware or a bad control line ends has failed too.
      {"--fail-text x --control " + bad_control, 2, "failures=\"1\"", "--control line 1: step (frobnicate)",
       "\033[2J"},
  };
  for (const Case& c : cases) {
    const std::string junit = temp_path("result.xml"), log = temp_path("console.log");
    const Result r = run_sim("--fast --scene 0s:35cm --console /dev/null --console-log " + log + " --junit " + junit +
                             " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    const std::string xml = slurp(junit);
    EXPECT_EQ(shell("xmllint --noout " + junit), 0) << xml;
    EXPECT_NE(xml.find("<testsuite name=\"sonvel-sim\" tests=\"1\" " + c.failures), std::string::npos) << xml;
    EXPECT_NE(xml.find(c.text), std::string::npos) << xml;
    EXPECT_EQ(slurp(log).rfind(c.log, 0), 0u) << c.args;
  }
}

}  // namespace
}  // namespace sonvel::cli_test
