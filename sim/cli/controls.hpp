#pragma once
// Changes to the board while it runs, from a person's keys or a script's
// lines: the steps of the scenario language (`set target=35cm`, `set
// fault=glitch`, `drive-pin pin=SW1 level=pressed for=200ms`, `delay 2s`),
// one per line. Each applies at the simulated time it arrives, a `delay` holds
// the steps after it for that long, to the exact simulated time.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {
class Board;
}

namespace sonvel::cli {

// A control line that is not a step the board can take: exit status 2.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Controls {
 public:
  Controls(sonvel::sim::Board& board, const sonvel::sim::Scene& scene, sonvel::sim::SensorFault fault);

  // Parses and queues one line; `source` names it in messages ("--control
  // line 3", "key"). Blank and '#' lines are skipped. Throws ControlError.
  void take_line(const std::string& line, const std::string& source);

  // What the sensor has in front of it now, and its fault.
  sonvel::sim::SceneEntry target() const;
  sonvel::sim::SensorFault fault() const { return fault_; }
  // The distance the arrow keys start from: the target's, or the last one there was.
  double last_distance_cm() const;
  // Steps waiting behind a delay.
  std::size_t pending() const { return queue_.size(); }

 private:
  void pump();
  void apply(const sonvel::sim::Step& step);

  sonvel::sim::Board& board_;
  const sonvel::sim::Scene& scene_;
  std::optional<sonvel::sim::SceneEntry> target_;  // set by a step; in force over the scene's
  sonvel::sim::SensorFault fault_;
  double last_distance_cm_ = 100.0;
  std::deque<sonvel::sim::Step> queue_;
  bool held_ = false;  // a delay is running
};

// Lines from a FIFO, a file or standard input ("-"), read without blocking
// the run. A FIFO stays open for one writer after another.
class LineSource {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  explicit LineSource(const std::string& where);  // throws UsageError
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Feeds every complete line that has arrived to `take`, with its number.
  void poll(const std::function<void(const std::string& line, std::size_t number)>& take);
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  int keep_open_ = -1;  // our own writer on a FIFO, so that it never reads as ended
  bool own_ = false;
  bool ended_ = false;
  std::string partial_;
  std::size_t number_ = 0;
};

// The name of a sensor fault as the step language writes it.
std::string fault_name(sonvel::sim::SensorFault fault);

}  // namespace sonvel::cli
