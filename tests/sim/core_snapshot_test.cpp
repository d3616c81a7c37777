// every_model (UART0 echo from its interrupt, Timer1 every 10 ms toggling PF1
// and sending '.', SysTick every 1 ms) with text typed into UART0's RX pin,
// saved in the middle of it all and loaded into a board that has not run:
// from the saved instant on, the loaded board sends the same UART0 bytes at
// the same times, changes the same pins and makes the same register accesses
// as the board that ran through.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core_support.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/snapshot.hpp"

namespace sonvel::sim {
namespace {

struct EveryModelBoard {
  ElfImage image = ElfImage::load(test::image("every_model"));
  std::unique_ptr<Board> board = std::make_unique<Board>(image, BoardOptions{});
  std::vector<std::string> out;
  bool armed = false;

  EveryModelBoard() {
    Board& b = *board;
    auto add = [this](std::string line) {
      if (armed) out.push_back(std::move(line));
    };
    b.on_uart_tx(0, [add, &b](std::uint8_t byte, Picos start) {
      add("PA1 byte " + std::to_string(byte) + " from " + std::to_string(start) + " at " + std::to_string(b.now()));
    });
    for (const BoardPin pin : {BoardPin{'A', 0}, BoardPin{'A', 1}, BoardPin{'F', 1}})
      b.on_pin(pin, [add, &b, pin](bool level) {
        add(std::string("P") + pin.port + std::to_string(pin.pin) + " " + std::to_string(b.now()) + " " +
            (level ? "1" : "0"));
      });
    b.bus().on_access([add](const MmioAccess& a) {
      add("mmio " + std::to_string(a.t) + " " + std::to_string(a.address) + (a.write ? " w " : " r ") +
          std::to_string(a.value) + " pc " + std::to_string(a.pc));
    });
  }
};

// 31 characters at 9600 baud take 32.3 ms from 1 ms on; the save points fall
// before the text, in its middle (in a frame and between timer ticks), and
// after its echo; every run goes on to 120 ms.
TEST(Snapshot, EveryModelLoadedCarriesOnAsTheBoardThatRanThrough) {
  const std::string text = "the quick brown fox jumps over\r";
  for (double save_ms : {0.5, 15.3, 20.0, 27.77, 60.0}) {
    SCOPED_TRACE("saved at " + std::to_string(save_ms) + " ms");
    EveryModelBoard whole;
    whole.board->send_to_uart(0, std::vector<std::uint8_t>(text.begin(), text.end()), from_us(1000), 9600);
    ASSERT_EQ(whole.board->run_for(from_us(save_ms * 1000)).reason, StopReason::Time);
    const std::vector<std::uint8_t> saved = snapshot_of(*whole.board);
    whole.armed = true;
    ASSERT_EQ(whole.board->run_for(from_us(120'000) - whole.board->now()).reason, StopReason::Time);

    EveryModelBoard loaded;
    load_snapshot(*loaded.board, saved);
    loaded.armed = true;
    ASSERT_EQ(loaded.board->run_for(from_us(120'000) - loaded.board->now()).reason, StopReason::Time);

    // Saved before the text: its 31 echoed characters and the 11 dots of
    // 120 ms at one per 10 ms are all still to come.
    std::size_t bytes = 0;
    for (const std::string& line : whole.out) bytes += line.rfind("PA1 byte", 0) == 0 ? 1 : 0;
    if (save_ms < 1.0) {
      EXPECT_EQ(bytes, text.size() + 11);
    }
    ASSERT_GT(bytes, 0u);
    ASSERT_EQ(loaded.out.size(), whole.out.size());
    for (std::size_t i = 0; i < whole.out.size(); ++i) ASSERT_EQ(loaded.out[i], whole.out[i]) << "output " << i;
    EXPECT_EQ(loaded.board->cpu().cycles(), whole.board->cpu().cycles());
  }
}

}  // namespace
}  // namespace sonvel::sim
