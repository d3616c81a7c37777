// Our VCD as another tool reads it: sigrok-cli loads the file and its UART
// decoder recovers the bytes that the UART model sent at 9600 baud.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "models_support.hpp"
#include "sonvel/sim/uart.hpp"
#include "sonvel/sim/vcd.hpp"

namespace sonvel::sim {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

TEST(VcdSigrok, UartBytesDecodeFromOurFile) {
  if (run("command -v sigrok-cli").empty()) GTEST_SKIP() << "sigrok-cli missing: run scripts/bootstrap";
  char path[] = "/tmp/sonvel-vcd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream file(path);
    VcdWriter vcd(file);
    Scheduler scheduler;
    SystemControl sysctl(scheduler, {});
    Uart uart(1, scheduler, sysctl, nullptr);
    const auto trigger = vcd.add_signal("PB4_trigger", false);
    const auto tx = vcd.add_signal("PB1_uart1_tx", true);
    uart.on_tx_level([&](bool level) { vcd.change(tx, scheduler.now(), level); });
    test::wr(uart, 0xFC8, 5);      // PIOSC
    test::wr(uart, 0x024, 104);    // 9600 baud
    test::wr(uart, 0x028, 11);
    test::wr(uart, 0x02C, 0x70);   // 8N1, FIFOs
    test::wr(uart, 0x030, 0x301);
    scheduler.advance_to(from_us(500));
    vcd.change(trigger, scheduler.now(), true);
    // The trigger's fall 10 us later, as an event of the queue.
    struct TriggerFall : EventTarget {
      std::function<void()> fall;
      void on_event(unsigned, std::uint64_t) override { fall(); }
      std::string event_target_name() const override { return "trigger"; }
    } trigger_fall;
    trigger_fall.fall = [&] { vcd.change(trigger, scheduler.now(), false); };
    scheduler.after(from_us(10), trigger_fall, 0);
    for (const char c : std::string("Hi\r\n")) test::wr(uart, 0x000, static_cast<std::uint8_t>(c));
    scheduler.advance_to(from_us(6000));
    vcd.finish(scheduler.now());
  }
  const std::string channels = run(std::string("sigrok-cli -I vcd -i ") + path + " --show 2>&1");
  EXPECT_NE(channels.find("PB4_trigger"), std::string::npos) << channels;
  EXPECT_NE(channels.find("PB1_uart1_tx"), std::string::npos) << channels;
  const std::string decoded = run(std::string("sigrok-cli -I vcd -i ") + path +
                                  " -P uart:rx=PB1_uart1_tx:baudrate=9600 -A uart=rx-data 2>&1");
  EXPECT_EQ(decoded, "uart-1: 48\nuart-1: 69\nuart-1: 0D\nuart-1: 0A\n");
  std::remove(path);
}

}  // namespace
}  // namespace sonvel::sim
