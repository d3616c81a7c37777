#pragma once
// A value-change dump of the board's digital signals, readable by GTKWave,
// PulseView and sigrok-cli. The timescale is 1 us: the fastest signal we record
// is the 9600-baud console (104 us bits), so microsecond resolution keeps every
// edge of interest. Several changes of one signal inside the same microsecond
// collapse to the level it holds at the end of that microsecond (time stamps
// are whole microseconds, rounded down); a pulse that starts and ends inside
// one microsecond does not appear.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

class VcdWriter {
 public:
  // Signals are added before the first change; each returns its index for change().
  // `start`: the time of the initial values (a run loaded from a snapshot
  // starts at the snapshot's time).
  explicit VcdWriter(std::ostream& out, Picos start = 0);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  std::size_t add_signal(const std::string& name, bool initial);
  // Records the level of signal `index` at time `t` (non-decreasing over calls).
  void change(std::size_t index, Picos t, bool level);
  // Writes what is pending and the final time stamp `end` (if later).
  void finish(Picos end);

 private:
  struct Signal {
    std::string name;
    std::string id;
    bool written = false;  // level last written to the file
    bool level = false;    // level at the end of the pending microsecond
  };
  void write_header();
  void flush_pending();

  std::ostream& out_;
  std::vector<Signal> signals_;
  bool header_written_ = false;
  bool finished_ = false;
  std::uint64_t pending_us_ = 0;
  bool have_pending_ = false;
  std::uint64_t start_us_ = 0;
  std::uint64_t last_stamp_us_ = 0;
  Picos last_change_ = 0;
  std::string scratch_;  // the lines of one time stamp
};

}  // namespace sonvel::sim
