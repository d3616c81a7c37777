#pragma once
// The web view of a run (--web): the board's state sent to the pages a few
// times a second, their lines taken between slices like --control lines
// (the same parser, the same Controls), the speed they ask for, their
// downloads made. The server itself (sim/web) runs on its own thread; this
// side runs on the simulator's, between slices, and never waits on a page.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sonvel/sim/firmware/console.hpp"
#include "sonvel/sim/cpu.hpp"
#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/time.hpp"
#include "sonvel/sim/web_message.hpp"

namespace sonvel::sim {
class Board;
class Controls;
class RunReport;
class WaveRecorder;
}  // namespace sonvel::sim

namespace sonvel::web {
class WebServer;
}

namespace sonvel::cli {

class Pacer;

class WebLink {
 public:
  // What the pages are told of the run besides the board.
  struct Setup {
    std::string address;                 // --web's [HOST:]PORT
    std::string vcd;                     // --vcd's file, served as it is written
    sonvel::sim::Scene scene;            // --scene, for a recorded scenario
    std::string fault = "none";          // --sensor-fault
    std::optional<double> temperature;   // --temperature
    std::optional<std::uint16_t> gdb_port;
    std::string firmware;                // the image's file name
  };

  // Listens at once (throws UsageError when it cannot) and prints the page's
  // address, token included, on stderr. `wave`, when null, is replaced by one
  // of the link's own, for the picture a page downloads.
  WebLink(sonvel::sim::Board& board, sonvel::sim::Controls& controls, Pacer& pacer, sonvel::sim::RunReport& report,
          sonvel::sim::WaveRecorder* wave, Setup setup);
  ~WebLink();
  WebLink(const WebLink&) = delete;
  WebLink& operator=(const WebLink&) = delete;

  // Before a slice: holds the run while a page has paused it (serving pages
  // meanwhile) and sets `limits` for a single step. False when `stop` asks
  // the run to end.
  bool before_slice(sonvel::sim::RunLimits& limits, bool (*stop)());
  // After a slice: the pages' lines and downloads, and a frame when one is due.
  void after_slice();
  // The run has ended: the last frame with why, given a moment to go out.
  void finish(const std::string& stopped);

 private:
  struct Pending;
  void take_lines();
  void take_line(std::uint64_t client, const std::string& text);
  void answer_downloads();
  bool typed_in_time(const sonvel::sim::Step& step);
  void publish(bool force);
  std::string frame(Pending& part, bool whole);
  std::string hello() const;
  std::string recorded_scenario() const;
  void error_to(std::uint64_t client, const std::string& message);

  sonvel::sim::Board& board_;
  sonvel::sim::Controls& controls_;
  Pacer& pacer_;
  sonvel::sim::RunReport& report_;
  std::unique_ptr<sonvel::sim::WaveRecorder> own_wave_;
  sonvel::sim::WaveRecorder* wave_;
  Setup setup_;
  std::unique_ptr<sonvel::web::WebServer> server_;

  sonvel::sim::Speed speed_ = sonvel::sim::Speed::RealTime;
  bool step_now_ = false;
  sonvel::sim::Picos typed_busy_until_[2] = {0, 0};  // when each UART's RX line has sent what was typed
  double temperature_c_ = 20.0;
  std::string stopped_;

  std::unique_ptr<Pending> pending_;  // since the last frame
  std::unique_ptr<Pending> history_;  // the latest, for a page that joins
  sonvel::sim::ReportLines reports_;
  std::uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point last_frame_;
  // Simulated and wall time a second or so ago, for the real-time ratio.
  std::deque<std::pair<sonvel::sim::Picos, std::chrono::steady_clock::time_point>> ratio_samples_;
  std::vector<std::pair<sonvel::sim::Picos, std::string>> taken_;  // lines taken, for "copy as scenario"
};

}  // namespace sonvel::cli
