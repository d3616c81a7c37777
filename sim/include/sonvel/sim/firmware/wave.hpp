#pragma once
// Pictures of a run, as one SVG file a browser shows: one measurement cycle
// (trigger PB4, echo PB5, console TX PB1, LED PF1) with the times of its edges
// marked, a zoom on the trigger pulse and the start of the echo, and the
// distance readings on the console against the true distance over the run.
//
// The cycle drawn is the first one, from a trigger's rise to the next, that
// starts at or after `cycle_from`, holds a whole echo pulse and a report line;
// when no cycle has both, the first whole cycle. Only that cycle's edges are
// kept, and the readings are folded into at most kMaxReadingBuckets buckets
// (each with its lowest and highest reading), so a run of any length takes
// bounded memory.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sonvel/sim/firmware/console.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class UltrasonicSensor;

class Board;

class WaveRecorder {
 public:
  enum Signal : unsigned { kTrigger, kEcho, kTx, kLed, kSignalCount };
  static constexpr std::size_t kMaxReadingBuckets = 1024;
  static constexpr std::size_t kMaxTargetSteps = 100'000;
  static constexpr std::size_t kMaxLedEdges = 10'000;

  // `scene` is the true distance as planned; target_changed() adds later changes.
  explicit WaveRecorder(const Scene& scene, Picos cycle_from = 0);

  // Listens to the board's PB4, PB5, PB1 and PF1, to its console bytes and to
  // the targets set on its sensor while it runs.
  void attach(Board& board);

  // Feeds, in time order (attach() does this for a board).
  void pin(Signal signal, Picos t, bool level);
  void console_byte(Picos t, std::uint8_t byte);
  // The target in front of the sensor is set at `t` while the board runs; it
  // replaces the scene from then on, as it does for the sensor.
  void target_changed(Picos t, const SceneEntry& entry);

  // The picture of the run up to `end`, as a standalone SVG document.
  void write_svg(std::ostream& out, Picos end) const;

  struct Edge {
    Picos t = 0;
    bool level = false;
  };
  struct Cycle {
    Picos start = 0, end = 0;
    bool initial[kSignalCount] = {};
    std::vector<Edge> edges[kSignalCount];
    std::string line;           // the report line's text, as sent
    Picos line_start = 0, line_end = 0;
    bool has_echo = false;      // an echo rose and fell inside the cycle
    bool has_line = false;
    std::string fault;          // the sensor's fault when the cycle began, "" for none
  };
  struct ReadingBucket {
    Picos first = 0, last = 0;
    long low = 0, high = 0;
    std::uint64_t count = 0;
  };
  struct TargetStep {
    Picos at = 0;
    SceneEntry::Target target = SceneEntry::Target::None;
    double metres = 0.0;
  };

  const std::optional<Cycle>& cycle() const { return chosen_; }
  const std::vector<ReadingBucket>& readings() const { return readings_; }

 private:
  void close_cycle(Picos t);
  void add_reading(Picos t, long cm);
  void add_step(const TargetStep& step);
  const TargetStep* step_at(Picos t) const;

  Picos cycle_from_;
  bool level_[kSignalCount] = {false, false, true, false};
  std::optional<Cycle> open_;      // the cycle being recorded
  const UltrasonicSensor* sensor_ = nullptr;  // for the fault of a cycle
  std::optional<Cycle> chosen_;    // the one to draw
  std::optional<Cycle> fallback_;  // the first whole cycle, should none qualify
  bool echo_rose_ = false;

  std::vector<Edge> led_edges_;
  bool led_initial_ = false;

  std::vector<TargetStep> steps_;

  std::vector<ReadingBucket> readings_;
  Picos bucket_width_ = 0;         // 0: one reading per bucket

  // The console line being received: "\r\n CM_4: <int>\r\n" is a reading.
  ReportLines report_lines_;
};

}  // namespace sonvel::sim
