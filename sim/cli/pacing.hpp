#pragma once
// Pacing of the simulated time against the wall clock. The board runs in
// slices; with real-time pacing each slice ends by sleeping until the wall
// clock has caught up with the simulated time since the anchor.
#include <chrono>

#include "sonvel/sim/time.hpp"

namespace sonvel::cli {

class Pacer {
 public:
  // The anchor is the simulated time 0 at the moment of construction.
  explicit Pacer(bool realtime);

  bool realtime() const { return rate_ > 0; }
  // Paced at `rate` times the wall clock (1: real time, 10: ten times as
  // fast), or, at 0, as fast as the board runs; from this moment on.
  void set_rate(double rate, sonvel::sim::Picos now);
  double rate() const { return rate_; }
  // How much simulated time one run slice covers: short when paced, so the
  // console shows bytes close to their time.
  sonvel::sim::Picos slice() const;
  // Sleeps until the wall clock reaches the simulated time `now` (paced runs only).
  void wait_for(sonvel::sim::Picos now) const;
  // The wall-clock moment wait_for() sleeps until (now, unpaced).
  std::chrono::steady_clock::time_point wake_time(sonvel::sim::Picos now) const;
  // Starts pacing afresh from simulated time `now` at this wall-clock moment:
  // after the board stood still (a debugger halt) it must not race to catch up.
  void reanchor(sonvel::sim::Picos now);

  // Wall time since construction, in seconds.
  double wall_seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  double rate_;
  Clock::time_point start_;
  Clock::time_point anchor_wall_;
  sonvel::sim::Picos anchor_sim_ = 0;
};

}  // namespace sonvel::cli
