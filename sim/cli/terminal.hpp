#pragma once
// The terminal a person runs the board in: keys that move the target, and a
// status line on the bottom row that the console's text scrolls above.
//
// The bottom row is kept out of the scroll region, so console lines never
// overwrite it; the firmware's screen erase ("\033[2J") does clear it, so it is
// drawn again after every console write.
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonvel::sim {
class Controls;
}

namespace sonvel::cli {

using sonvel::sim::Controls;

enum class Key { Up, Down, Left, Right, PageUp, PageDown, Nothing, Silent, Fault, Quit };

class Terminal {
 public:
  // Takes the keys of standard input (no echo, one key at a time; Ctrl-C still
  // interrupts) and the bottom row of standard output.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Keys pressed since the last call.
  std::vector<Key> keys();
  // Draws the status line, `text_for` the terminal's width (cut to it), when
  // it changed, or always with `again` (after a console write that may have erased it).
  void status(const std::function<std::string(std::size_t columns)>& text_for, bool again);
  // Gives the whole screen and the keyboard back.
  void close();

 private:
  void set_region();

  termios saved_{};
  bool open_ = false;
  unsigned rows_ = 0, columns_ = 0;
  std::string pending_;  // the start of an escape sequence split between reads
  std::string last_status_;
};

// The step line a key stands for ("set target=36cm"), or nullopt (Quit).
std::optional<std::string> step_for_key(Key key, const Controls& controls);

// The status line's text: what is in front of the sensor, its fault, the LED,
// the simulated time and the keys, as much as `columns` hold (q quit always).
std::string status_text(const Controls& controls, bool led, double seconds, std::size_t columns);

}  // namespace sonvel::cli
