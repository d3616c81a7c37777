// The shipped image on the demo scene, saved in the middle of its run and
// loaded into a board that has not run: from the saved instant on, the
// loaded board puts out the same console bytes at the same times, the same
// pin changes and the same register accesses as the board that ran through.
#include "board_support.hpp"

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/mmio_trace.hpp"

namespace sonvel::board_test {
namespace {

using sim::Picos;

// Everything a board puts out from the moment its recorder is armed.
struct Outputs {
  std::vector<std::string> lines;
  bool armed = false;
  void add(std::string line) {
    if (armed) lines.push_back(std::move(line));
  }
};

struct DemoBoard {
  sim::ElfImage image = sim::ElfImage::load(elf_path());
  std::unique_ptr<sim::Board> board;
  Outputs out;

  DemoBoard() {
    sim::BoardOptions options;
    options.scene = sim::demo_scene();
    board = std::make_unique<sim::Board>(image, options);
    sim::Board& b = *board;
    b.on_console_byte([this, &b](std::uint8_t byte, Picos start) {
      out.add("console " + std::to_string(start) + " " + std::to_string(byte) + " at " + std::to_string(b.now()));
    });
    for (const auto& probe : sim::wiring::kProbes)
      b.on_pin(probe.pin, [this, &b, name = std::string(probe.name)](bool level) {
        out.add(name + " " + std::to_string(b.now()) + " " + (level ? "1" : "0"));
      });
    b.bus().on_access([this](const sim::MmioAccess& a) {
      out.add("mmio " + std::to_string(a.t) + " " + std::to_string(a.address) + (a.write ? " w " : " r ") +
              std::to_string(a.value) + " pc " + std::to_string(a.pc));
    });
  }
};

// Save points on the demo scene: before the first reading, at 5.3 s (in the
// middle of its entries) and at 9.87 s; each run then goes on to 15 s.
TEST(Snapshot, LoadedDemoRunCarriesOnByteForByte) {
  for (double save_at : {0.0021, 5.3, 9.87}) {
    SCOPED_TRACE("saved at " + std::to_string(save_at) + " s");
    DemoBoard whole;
    ASSERT_EQ(whole.board->run_for(sim::from_s(save_at)).reason, sim::StopReason::Time);
    sim::StateWriter saved;
    whole.board->save_state(saved);
    whole.out.armed = true;
    ASSERT_EQ(whole.board->run_for(sim::from_s(15.0) - whole.board->now()).reason, sim::StopReason::Time);

    DemoBoard loaded;
    sim::StateReader in(saved.bytes());
    loaded.board->load_state(in);
    in.finish();
    loaded.out.armed = true;
    ASSERT_EQ(loaded.board->run_for(sim::from_s(15.0) - loaded.board->now()).reason, sim::StopReason::Time);

    ASSERT_FALSE(whole.out.lines.empty());
    ASSERT_EQ(loaded.out.lines.size(), whole.out.lines.size());
    for (std::size_t i = 0; i < whole.out.lines.size(); ++i)
      ASSERT_EQ(loaded.out.lines[i], whole.out.lines[i]) << "output " << i;
    EXPECT_EQ(loaded.board->now(), whole.board->now());
    EXPECT_EQ(loaded.board->cpu().cycles(), whole.board->cpu().cycles());
  }
}

}  // namespace
}  // namespace sonvel::board_test
