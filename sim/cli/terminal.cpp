#include "terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

#include "sonvel/sim/controls.hpp"

namespace sonvel::cli {
namespace {

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a terminal that went away: nothing more to draw
    done += static_cast<std::size_t>(n);
  }
}

// "35cm", "36.5cm": a distance as the step language takes it.
std::string cm_text(double cm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", cm);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + "cm";
}

}  // namespace

Terminal::Terminal() {
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  // Keys one at a time without echo; ISIG stays, so Ctrl-C still stops the run.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  open_ = true;
  // Room for the status line: a new line, then back up into the region.
  write_all("\n\033[1A");
  set_region();
}

Terminal::~Terminal() { close(); }

void Terminal::set_region() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row < 3) {
    size.ws_row = 24;  // what a terminal that does not say its size most likely has
    size.ws_col = 80;
  }
  rows_ = size.ws_row;
  columns_ = size.ws_col;
  // Setting the region homes the cursor: save and restore it around.
  write_all("\0337\033[1;" + std::to_string(rows_ - 1) + "r\0338");
}

void Terminal::close() {
  if (!open_) return;
  open_ = false;
  write_all("\0337\033[" + std::to_string(rows_) + ";1H\033[2K\033[r\0338");
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::vector<Key> Terminal::keys() {
  std::vector<Key> keys;
  if (!open_) return keys;
  // A few reads per slice: a paste or a stuck key cannot hold the run up, and
  // what is left waits in the terminal.
  for (int reads = 0; reads < 4 && pending_.size() < 256; ++reads) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[64];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t i = 0;
  bool incomplete = false;  // an escape sequence whose rest comes with the next read
  while (i < pending_.size() && !incomplete) {
    const char c = pending_[i];
    if (c != '\033') {
      switch (c) {
        case 'n': case 'N': keys.push_back(Key::Nothing); break;
        case 's': case 'S': keys.push_back(Key::Silent); break;
        case 'f': case 'F': keys.push_back(Key::Fault); break;
        case 'q': case 'Q': keys.push_back(Key::Quit); break;
        case '+': keys.push_back(Key::Up); break;
        case '-': keys.push_back(Key::Down); break;
        default: break;  // other keys do nothing
      }
      ++i;
      continue;
    }
    // ESC [ A..D (or ESC O A..D) for the arrows, ESC [ 5 ~ and ESC [ 6 ~ for the page keys.
    if (i + 2 >= pending_.size()) {
      incomplete = true;
      break;
    }
    const char kind = pending_[i + 1], code = pending_[i + 2];
    if (kind != '[' && kind != 'O') {
      ++i;
      continue;
    }
    std::size_t length = 3;
    switch (code) {
      case 'A': keys.push_back(Key::Up); break;
      case 'B': keys.push_back(Key::Down); break;
      case 'C': keys.push_back(Key::Right); break;
      case 'D': keys.push_back(Key::Left); break;
      case '5':
      case '6':
        if (i + 3 >= pending_.size()) {
          incomplete = true;
          continue;
        }
        if (pending_[i + 3] == '~') keys.push_back(code == '5' ? Key::PageUp : Key::PageDown);
        length = 4;
        break;
      default: break;
    }
    i += length;
  }
  pending_.erase(0, i);
  return keys;
}

void Terminal::status(const std::function<std::string(std::size_t columns)>& text_for, bool again) {
  if (!open_) return;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row >= 3 &&
      (size.ws_row != rows_ || size.ws_col != columns_)) {
    set_region();
    again = true;
  }
  const std::string text = text_for(columns_);
  if (!again && text == last_status_) return;
  last_status_ = text;
  const std::string line = text.substr(0, columns_);
  write_all("\0337\033[" + std::to_string(rows_) + ";1H\033[2K\033[7m" + line + "\033[0m\0338");
}

std::optional<std::string> step_for_key(Key key, const Controls& controls) {
  static constexpr sonvel::sim::SensorFault kFaults[] = {
      sonvel::sim::SensorFault::None,      sonvel::sim::SensorFault::BleedThrough,
      sonvel::sim::SensorFault::Silent,    sonvel::sim::SensorFault::StuckHigh,
      sonvel::sim::SensorFault::LateStart, sonvel::sim::SensorFault::Glitch,
  };
  double step = 0.0;
  switch (key) {
    case Key::Up: case Key::Right: step = 1.0; break;
    case Key::Down: case Key::Left: step = -1.0; break;
    case Key::PageUp: step = 10.0; break;
    case Key::PageDown: step = -10.0; break;
    case Key::Nothing: return "set target=none";
    case Key::Silent: return "set target=silent";
    case Key::Fault: {
      std::size_t i = 0;
      while (kFaults[i] != controls.fault()) ++i;
      return "set fault=" + sonvel::sim::fault_name(kFaults[(i + 1) % std::size(kFaults)]);
    }
    case Key::Quit: return std::nullopt;
  }
  return "set target=" + cm_text(std::clamp(controls.last_distance_cm() + step, 0.0, sonvel::sim::kMaxDistanceMetres * 100.0));
}

std::string status_text(const Controls& controls, bool led, double seconds, std::size_t columns) {
  const sonvel::sim::SceneEntry target = controls.target();
  std::string what, short_what;
  switch (target.target) {
    case sonvel::sim::SceneEntry::Target::Distance: {
      char text[48];
      std::snprintf(text, sizeof text, "%.1f cm", target.metres * 100.0);
      what = short_what = text;
      break;
    }
    case sonvel::sim::SceneEntry::Target::None:
      what = "none (nothing in range)";
      short_what = "none";
      break;
    case sonvel::sim::SceneEntry::Target::Silent:
      what = "silent (no echo)";
      short_what = "silent";
      break;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  const std::string rest = " | fault " + sonvel::sim::fault_name(controls.fault()) + " | LED " + (led ? "on " : "off") +
                           " | " + time + " | ";
  // The fullest line that fits: the way out, q, is the last thing to go.
  const std::string fits[] = {
      " target " + what + rest + "keys: arrows +-1 cm, PgUp/PgDn +-10, n none, s silent, f fault, q quit ",
      " target " + what + rest + "keys: arrows, PgUp/PgDn, n, s, f, q quit ",
      " target " + what + rest + "q quit ",
      " target " + short_what + rest + "q quit ",
  };
  for (const std::string& line : fits)
    if (line.size() <= columns) return line;
  return fits[std::size(fits) - 1];
}

}  // namespace sonvel::cli
