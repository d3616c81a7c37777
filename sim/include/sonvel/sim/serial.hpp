#pragma once
// Asynchronous serial frames on a wire: a receiver that finds and samples
// frames on a line's level changes (the UART's receive path, and a terminal
// watching a TX pin), and a sender that drives frames onto a pin.
//
// A frame begins with the falling edge of its start bit; each bit is sampled
// in its middle, start + (k + 1/2) bit times. A start bit that is high again at
// its middle is noise: the receiver looks for the next falling edge after
// that middle; a low stop bit is a framing error; a
// frame that is low throughout (data, parity and stop) is a break, after which
// the receiver waits for the line to return high.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

struct SerialFormat {
  // One bit lasts bit_numerator / bit_denominator seconds (exact for any divisor).
  std::uint64_t bit_numerator = 1;
  std::uint64_t bit_denominator = 9600;
  unsigned data_bits = 8;
  bool parity = false;
  bool even = false;
  bool stick = false;  // stick parity: even sends 0, odd sends 1
  unsigned stop_bits = 1;

  static SerialFormat baud(std::uint32_t rate) { return SerialFormat{1, rate}; }
  // The time of `bits` bit periods, rounded down to the picosecond.
  Picos bits(std::uint64_t count_halves) const;  // in half bits, so that middles are exact
  unsigned frame_bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
  bool parity_bit(std::uint8_t data) const;
};

// A format kept in a saved state; the reader refuses one no UART can set.
void save_format(StateWriter& out, const SerialFormat& format);
SerialFormat load_format(StateReader& in);

struct SerialFrame {
  Picos start = 0;  // the falling edge of the start bit
  std::uint8_t data = 0;
  bool framing_error = false;
  bool parity_error = false;
  bool brk = false;
};

class SerialReceiver final : public EventTarget {
 public:
  enum Event : unsigned { kCheckStart, kSample };
  void on_event(unsigned what, std::uint64_t) override { what == kCheckStart ? check_start() : sample(); }
  std::string event_target_name() const override { return name_; }
  // `format` is asked at each start bit; nullopt: the receiver is off and
  // ignores the line. `received` gets every frame at its stop bit's middle.
  // `name` names it in a list of pending events ("UART1 receiver").
  SerialReceiver(Scheduler& scheduler, std::string name, std::function<std::optional<SerialFormat>()> format,
                 std::function<void(const SerialFrame&)> received);
  ~SerialReceiver();
  SerialReceiver(const SerialReceiver&) = delete;
  SerialReceiver& operator=(const SerialReceiver&) = delete;

  // The line's new level at now().
  void line(bool level);
  // Drops a frame in progress (the receiver was disabled or reset).
  void abort();
  // The shift state: the line, the frame being sampled and its edges.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

 private:
  bool level_at(Picos t) const;
  void begin(Picos at);
  void check_start();
  void sample();

  Scheduler& scheduler_;
  std::string name_;
  std::function<std::optional<SerialFormat>()> format_;
  std::function<void(const SerialFrame&)> received_;
  bool level_ = true;
  bool wait_for_idle_ = false;
  SerialFormat frame_format_;
  Picos start_ = 0;
  std::vector<std::pair<Picos, bool>> edges_;  // changes since the start bit
  Scheduler::EventId event_ = 0;
};

// Drives frames onto a pin: `drive` is called with each level at its time.
// Frames sent while earlier ones are still on the line follow them.
class SerialSender final : public EventTarget {
 public:
  void on_event(unsigned, std::uint64_t level) override { drive_(level != 0); }  // a level onto the line
  std::string event_target_name() const override { return name_; }
  // `name` names it in a list of pending events ("sender on PB0").
  SerialSender(Scheduler& scheduler, std::string name, std::function<void(bool level)> drive);
  SerialSender(const SerialSender&) = delete;
  SerialSender& operator=(const SerialSender&) = delete;
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);
  // Returns the time the last stop bit ends.
  Picos send(const std::vector<std::uint8_t>& bytes, Picos at, const SerialFormat& format);

 private:
  Scheduler& scheduler_;
  std::string name_;
  std::function<void(bool)> drive_;
  Picos free_at_ = 0;
};

}  // namespace sonvel::sim
