#include "sonvel/sim/firmware/wave.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/controls.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/escape.hpp"

namespace sonvel::sim {
namespace {

constexpr double kWidth = 960.0;
constexpr double kLeft = 120.0;   // room for the row names
constexpr double kRight = 24.0;
constexpr double kRowHeight = 40.0;
constexpr double kPulseHeight = 22.0;
constexpr double kLaneHeight = 15.0;
constexpr double kCharWidth = 6.6;  // of the 11 px label font, for placing labels
constexpr double kPlotHeight = 230.0;
constexpr double kPlotTopCm = 400.0;
constexpr std::size_t kMaxLineBytes = 48;

std::string pin_label(BoardPin p, const char* role) {
  return std::string{'P', p.port, static_cast<char>('0' + p.pin), ' '} + role;
}
const std::string kNames[] = {pin_label(wiring::kTrigger, "trigger"), pin_label(wiring::kEcho, "echo"),
                              pin_label(wiring::kConsoleTx, "TX"), pin_label(wiring::kLedRed, "LED")};
const char* const kColours[] = {"#1f6fb4", "#2a9d3a", "#555555", "#d62728"};

std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A duration in the unit that reads best: 10.22 us, 2.039 ms, 4.612 s.
std::string duration_text(Picos t) {
  const double us = to_us(t);
  if (us < 1000.0) return fixed(us, us < 100.0 ? 2 : 1) + " µs";
  if (us < 1e6) return fixed(us / 1000.0, 3) + " ms";
  return fixed(us / 1e6, 3) + " s";
}

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double tick_step(double span, int ticks) {
  const double raw = span / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

// Enough decimals for ticks `step` apart to read apart: 0.002 s steps as
// 0.002, 0.004, not 0.0, 0.0.
int tick_decimals(double step) { return step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

// Maps a time window onto the drawing's x range.
struct Axis {
  double from = 0.0, to = 1.0;  // in the window's unit
  double x0 = kLeft, x1 = kWidth - kRight;
  double x(double v) const { return x0 + (v - from) / (to - from) * (x1 - x0); }
};

// Labels placed in lanes above a panel so that none overlaps another.
class Lanes {
 public:
  explicit Lanes(double right) : right_(right) {}
  // The lane for a label of `chars` characters at x, and whether it is drawn
  // to the left of x (when it would run past the right edge).
  std::pair<std::size_t, bool> place(double x, std::size_t chars) {
    const double width = static_cast<double>(chars) * kCharWidth + 8.0;
    const bool leftward = x + width > right_;
    const double begin = leftward ? x - width : x;
    const double end = leftward ? x : x + width;
    for (std::size_t lane = 0;; ++lane) {
      if (lane == ends_.size()) ends_.push_back(-1e9);
      if (begin >= ends_[lane]) {
        ends_[lane] = end;
        return {lane, leftward};
      }
    }
  }
  std::size_t count() const { return ends_.size(); }

 private:
  double right_;
  std::vector<double> ends_;
};

struct Marker {
  Picos t = 0;  // from the cycle's start
  std::string label;
};

class Svg {
 public:
  std::ostringstream body;

  void text(double x, double y, const std::string& s, const char* extra = "") {
    body << "<text x=\"" << fixed(x, 1) << "\" y=\"" << fixed(y, 1) << "\"" << extra << ">" << xml_text(s)
         << "</text>\n";
  }
  void line(double x0, double y0, double x1, double y1, const char* style) {
    body << "<line x1=\"" << fixed(x0, 1) << "\" y1=\"" << fixed(y0, 1) << "\" x2=\"" << fixed(x1, 1)
         << "\" y2=\"" << fixed(y1, 1) << "\" " << style << "/>\n";
  }
};

bool level_at(const WaveRecorder::Cycle& cycle, unsigned signal, Picos t) {
  bool level = cycle.initial[signal];
  for (const auto& e : cycle.edges[signal]) {
    if (e.t > t) break;
    level = e.level;
  }
  return level;
}

// The first edge of `signal` to `level` at or after `from`, relative to the cycle start.
std::optional<Picos> first_edge(const WaveRecorder::Cycle& cycle, unsigned signal, bool level, Picos from = 0) {
  for (const auto& e : cycle.edges[signal]) {
    if (e.t - cycle.start >= from && e.level == level) return e.t - cycle.start;
  }
  return std::nullopt;
}

// One panel of pin rows over [from, to] of the cycle (times from its start),
// with its markers in lanes above; returns the height used.
double draw_rows(Svg& svg, const WaveRecorder::Cycle& cycle, double top, Picos from, Picos to,
                 const std::vector<unsigned>& signals, const std::vector<Marker>& markers,
                 const std::string& row_note_led) {
  Axis axis;
  axis.from = to_us(from);
  axis.to = to_us(to);

  Lanes lanes(axis.x1);
  std::vector<std::pair<std::size_t, bool>> placed;
  for (const Marker& m : markers) placed.push_back(lanes.place(axis.x(to_us(m.t)), m.label.size()));
  const double rows_top = top + static_cast<double>(lanes.count()) * kLaneHeight + 6.0;
  const double rows_bottom = rows_top + static_cast<double>(signals.size()) * kRowHeight;

  for (std::size_t i = 0; i < markers.size(); ++i) {
    const double x = axis.x(to_us(markers[i].t));
    const double y = top + static_cast<double>(placed[i].first + 1) * kLaneHeight - 3.0;
    svg.line(x, y + 3.0, x, rows_bottom, "class=\"marker\"");
    svg.text(placed[i].second ? x - 3.0 : x + 3.0, y, markers[i].label,
             placed[i].second ? " class=\"mark\" text-anchor=\"end\"" : " class=\"mark\"");
  }

  for (std::size_t row = 0; row < signals.size(); ++row) {
    const unsigned s = signals[row];
    const double base = rows_top + static_cast<double>(row + 1) * kRowHeight - 10.0;
    svg.text(8.0, base - 4.0, kNames[s], " class=\"name\"");
    svg.line(axis.x0, base, axis.x1, base, "class=\"ground\"");
    auto y = [&](bool level) { return level ? base - kPulseHeight : base; };
    bool level = level_at(cycle, s, cycle.start + from);
    double last_x = axis.x0;
    std::ostringstream path;
    path << "M" << fixed(axis.x0, 2) << "," << fixed(y(level), 1);
    for (const auto& e : cycle.edges[s]) {
      const Picos t = e.t - cycle.start;
      if (t <= from || e.level == level) continue;
      if (t > to) break;
      double x = axis.x(to_us(t));
      // A high pulse narrower than a pixel (the 10 us trigger in a 110 ms
      // view) is still drawn one pixel wide.
      if (level) x = std::max(x, last_x + 1.0);
      x = std::min(x, axis.x1);
      path << "H" << fixed(x, 2) << "V" << fixed(y(e.level), 1);
      level = e.level;
      last_x = x;
    }
    path << "H" << fixed(axis.x1, 2);
    svg.body << "<path d=\"" << path.str() << "\" stroke=\"" << kColours[s] << "\" class=\"wave\"/>\n";
    if (s == WaveRecorder::kLed && !row_note_led.empty())
      svg.text(axis.x0 + 6.0, base - 6.0, row_note_led, " class=\"note\"");
  }

  // Time axis, in the window's own unit.
  const double span = axis.to - axis.from;
  const bool in_ms = span >= 2000.0;
  const double unit = in_ms ? 1000.0 : 1.0;
  const double step = tick_step(span / unit, 10);
  svg.line(axis.x0, rows_bottom, axis.x1, rows_bottom, "class=\"axis\"");
  for (double v = std::ceil(axis.from / unit / step) * step; v <= axis.to / unit + 1e-9; v += step) {
    const double x = axis.x(v * unit);
    svg.line(x, rows_bottom, x, rows_bottom + 4.0, "class=\"axis\"");
    svg.text(x, rows_bottom + 16.0, fixed(v, tick_decimals(step)), " class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(axis.x1, rows_bottom + 30.0, in_ms ? "ms after the trigger rises" : "µs after the trigger rises",
           " class=\"tick\" text-anchor=\"end\"");
  return rows_bottom + 36.0 - top;
}

std::string target_text(const WaveRecorder::TargetStep* step) {
  if (step == nullptr || step->target == SceneEntry::Target::None) return "nothing in range";
  if (step->target == SceneEntry::Target::Silent) return "a silent module";
  return "a target at " + fixed(step->metres * 100.0, 1) + " cm";
}

}  // namespace

WaveRecorder::WaveRecorder(const Scene& scene, Picos cycle_from) : cycle_from_(cycle_from) {
  // Before a scene's first entry (and in an empty scene) nothing is in range.
  if (scene.empty() || scene.front().at > 0) add_step({0, SceneEntry::Target::None, 0.0});
  for (const SceneEntry& entry : scene) add_step({entry.at, entry.target, entry.metres});
}

void WaveRecorder::attach(Board& board) {
  struct Wire {
    Signal signal;
    BoardPin pin;
  };
  for (const Wire& w : {Wire{kTrigger, wiring::kTrigger}, Wire{kEcho, wiring::kEcho}, Wire{kTx, wiring::kConsoleTx},
                        Wire{kLed, wiring::kLedRed}}) {
    level_[w.signal] = board.pin_level(w.pin);
    board.on_pin(w.pin, [this, &board, s = w.signal](bool level) { pin(s, board.now(), level); });
  }
  led_initial_ = level_[kLed];
  sensor_ = board.sensor();
  board.on_console_byte([this](std::uint8_t byte, Picos start) { console_byte(start, byte); });
  // Targets set while the board runs: scenario steps, control lines, keys.
  if (UltrasonicSensor* sensor = board.sensor())
    sensor->on_target_set([this, &board](const SceneEntry& entry) { target_changed(board.now(), entry); });
}

void WaveRecorder::pin(Signal signal, Picos t, bool level) {
  if (level == level_[signal]) return;
  level_[signal] = level;
  if (signal == kLed && led_edges_.size() < kMaxLedEdges) led_edges_.push_back({t, level});
  if (signal == kTrigger && level) {
    close_cycle(t);
    if (!chosen_ && t >= cycle_from_) {
      open_ = Cycle{};
      open_->start = t;
      std::copy(std::begin(level_), std::end(level_), std::begin(open_->initial));
      open_->initial[kTrigger] = false;
      if (sensor_ != nullptr && sensor_->fault() != SensorFault::None) open_->fault = fault_name(sensor_->fault());
      echo_rose_ = false;
    }
  }
  if (!open_) return;
  open_->edges[signal].push_back({t, level});
  if (signal == kEcho) {
    if (level) echo_rose_ = true;
    else if (echo_rose_) open_->has_echo = true;
  }
}

void WaveRecorder::close_cycle(Picos t) {
  if (!open_) return;
  open_->end = t;
  if (open_->has_echo && open_->has_line) {
    chosen_ = std::move(open_);
  } else if (!fallback_) {
    fallback_ = std::move(open_);
  }
  open_.reset();
}

void WaveRecorder::console_byte(Picos t, std::uint8_t byte) {
  if (open_ && open_->line.size() < kMaxLineBytes) {
    if (open_->line.empty()) open_->line_start = t;
    open_->line.push_back(static_cast<char>(byte));
    open_->line_end = t;
  }
  if (const auto report = report_lines_.feed(t, byte)) {
    add_reading(report->text, report->cm);
    // The cycle holds the report when its captured text has the whole line.
    if (open_ && !open_->line.empty() && open_->line_start <= report->line_break && open_->line_end == t)
      open_->has_line = true;
  }
}

void WaveRecorder::target_changed(Picos t, const SceneEntry& entry) {
  // A target set while the board runs replaces the scene from then on.
  steps_.erase(std::upper_bound(steps_.begin(), steps_.end(), t,
                                [](Picos at, const TargetStep& s) { return at < s.at; }),
               steps_.end());
  add_step({t, entry.target, entry.metres});
}

void WaveRecorder::add_step(const TargetStep& step) {
  if (steps_.size() >= kMaxTargetSteps) return;
  const auto after = std::upper_bound(steps_.begin(), steps_.end(), step.at,
                                      [](Picos t, const TargetStep& s) { return t < s.at; });
  steps_.insert(after, step);
}

const WaveRecorder::TargetStep* WaveRecorder::step_at(Picos t) const {
  const TargetStep* found = nullptr;
  for (const TargetStep& s : steps_) {
    if (s.at > t) break;
    found = &s;
  }
  return found;
}

void WaveRecorder::add_reading(Picos t, long cm) {
  auto key = [this](Picos at) { return bucket_width_ == 0 ? at : at / bucket_width_; };
  if (!readings_.empty() && bucket_width_ != 0 && key(readings_.back().first) == key(t)) {
    ReadingBucket& b = readings_.back();
    b.low = std::min(b.low, cm);
    b.high = std::max(b.high, cm);
    b.last = t;
    ++b.count;
  } else {
    readings_.push_back({t, t, cm, cm, 1});
  }
  if (readings_.size() <= kMaxReadingBuckets) return;
  // Too many: widen the buckets (1 ms, then doubling) and fold them together.
  if (bucket_width_ == 0) bucket_width_ = kPicosPerMilli;
  while (readings_.size() > kMaxReadingBuckets / 2) {
    bucket_width_ *= 2;
    std::vector<ReadingBucket> folded;
    for (const ReadingBucket& b : readings_) {
      if (!folded.empty() && folded.back().first / bucket_width_ == b.first / bucket_width_) {
        ReadingBucket& f = folded.back();
        f.low = std::min(f.low, b.low);
        f.high = std::max(f.high, b.high);
        f.last = b.last;
        f.count += b.count;
      } else {
        folded.push_back(b);
      }
    }
    readings_ = std::move(folded);
  }
}

void WaveRecorder::write_svg(std::ostream& out, Picos end) const {
  Svg svg;
  double y = 10.0;
  const std::optional<Cycle>& cycle = chosen_ ? chosen_ : fallback_;

  // The LED's history, shown on the LED row and in the readings plot.
  std::vector<std::pair<Picos, Picos>> led_on;
  {
    bool level = led_initial_;
    Picos since = 0;
    for (const Edge& e : led_edges_) {
      if (e.level && !level) since = e.t;
      if (!e.level && level) led_on.push_back({since, e.t});
      level = e.level;
    }
    if (level) led_on.push_back({since, end});
  }

  if (cycle) {
    const Cycle& c = *cycle;
    const Picos length = c.end - c.start;
    svg.text(8.0, y + 16.0,
             "One measurement cycle at " + duration_text(c.start) + ", " + target_text(step_at(c.start)) +
                 (c.fault.empty() ? "" : ", sensor fault " + c.fault) +
                 (c.has_echo && c.has_line ? "" : " (no whole echo and report in any cycle)"),
             " class=\"title\"");
    y += 28.0;

    std::vector<Marker> markers;
    const auto trigger_fall = first_edge(c, kTrigger, false);
    const auto echo_rise = first_edge(c, kEcho, true);
    const auto echo_fall = echo_rise ? first_edge(c, kEcho, false, *echo_rise) : std::nullopt;
    if (echo_rise && echo_fall) {
      const Picos width = *echo_fall - *echo_rise;
      const double inches = to_us(width) / kFirmwareUsPerInch;
      markers.push_back({*echo_fall, "echo falls +" + duration_text(*echo_fall) + ": high " +
                                         duration_text(width) + " = " + fixed(inches, 2) + " in at 148 µs/in"});
    }
    const auto tx_first = first_edge(c, kTx, false);
    if (tx_first && !c.edges[kTx].empty()) {
      const Picos tx_last = c.edges[kTx].back().t - c.start;
      markers.push_back({*tx_first, "console +" + duration_text(*tx_first) + " to +" + duration_text(tx_last) +
                                        ": \"" + escaped(c.line) + "\""});
    }
    markers.push_back({length, "next trigger +" + duration_text(length)});

    std::string led_note;
    if (c.edges[kLed].empty()) {
      led_note = std::string(c.initial[kLed] ? "on" : "off") + " all cycle";
      for (const auto& [on, off] : led_on)
        led_note += "; on from " + duration_text(on) + " to " + duration_text(off) + " (" +
                    duration_text(off - on) + ")";
    }
    y += draw_rows(svg, c, y, 0, length, {kTrigger, kEcho, kTx, kLed}, markers, led_note);

    // The start of the cycle, where the trigger pulse and the echo's rise are.
    // Echo edges in its first 2 ms (a glitch, a short echo) are in the zoom too.
    Picos zoom_end = echo_rise ? *echo_rise + *echo_rise / 4 : from_us(600.0);
    for (const Edge& e : c.edges[kEcho])
      if (e.t - c.start <= from_us(2000.0)) zoom_end = std::max(zoom_end, (e.t - c.start) + (e.t - c.start) / 10);
    std::vector<Marker> zoom;
    if (trigger_fall) zoom.push_back({*trigger_fall, "trigger falls +" + duration_text(*trigger_fall)});
    if (echo_rise) {
      std::string label = "echo rises +" + duration_text(*echo_rise);
      if (trigger_fall) label += " (" + duration_text(*echo_rise - *trigger_fall) + " after the trigger falls)";
      zoom.push_back({*echo_rise, label});
    }
    y += 8.0;
    svg.text(8.0, y + 12.0, "Its first " + duration_text(zoom_end) + ":", " class=\"subtitle\"");
    y += 18.0;
    y += draw_rows(svg, c, y, 0, std::min(zoom_end, length), {kTrigger, kEcho}, zoom, "");
  } else {
    svg.text(8.0, y + 16.0, "No whole measurement cycle (trigger rise to trigger rise) in this run",
             " class=\"title\"");
    y += 36.0;
  }

  // The readings against the true distance.
  y += 12.0;
  svg.text(8.0, y + 16.0, "Readings on the console against the true distance", " class=\"title\"");
  y += 30.0;
  const double top = y, bottom = y + kPlotHeight;
  Axis axis;
  axis.from = 0.0;
  axis.to = std::max(to_s(end), 1e-3);
  auto ycm = [&](double cm) { return bottom - std::clamp(cm, 0.0, kPlotTopCm) / kPlotTopCm * kPlotHeight; };

  for (const auto& [on, off] : led_on) {
    const double x0 = axis.x(to_s(on)), x1 = std::max(axis.x(to_s(std::min(off, end))), x0 + 1.0);
    svg.body << "<rect x=\"" << fixed(x0, 1) << "\" y=\"" << fixed(bottom - 6.0, 1) << "\" width=\""
             << fixed(x1 - x0, 1) << "\" height=\"6\" fill=\"" << kColours[kLed] << "\"><title>LED on from "
             << duration_text(on) << " to " << duration_text(off) << "</title></rect>\n";
    if (x1 - x0 > 80.0) svg.text(x0 + 4.0, bottom - 9.0, "LED " + pin_label(wiring::kLedRed, "on"), " class=\"note\"");
  }
  for (double cm = 0.0; cm <= kPlotTopCm; cm += 50.0) {
    svg.line(axis.x0, ycm(cm), axis.x1, ycm(cm), "class=\"grid\"");
    svg.text(axis.x0 - 6.0, ycm(cm) + 4.0, fixed(cm, 0), " class=\"tick\" text-anchor=\"end\"");
  }
  svg.text(8.0, top + 12.0, "cm", " class=\"name\"");
  svg.line(axis.x0, ycm(kFirmwareNoEchoCm), axis.x1, ycm(kFirmwareNoEchoCm), "class=\"limit\"");
  svg.text(axis.x1 - 4.0, ycm(kFirmwareNoEchoCm) - 4.0, std::to_string(kFirmwareNoEchoCm) + ": no usable echo",
           " class=\"note\" text-anchor=\"end\"");

  // The true distance: a line where a target stands, a band where none answers.
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const TargetStep& s = steps_[i];
    if (s.at >= end) break;
    const Picos until = i + 1 < steps_.size() ? std::min(steps_[i + 1].at, end) : end;
    if (until <= s.at) continue;
    const double x0 = axis.x(to_s(s.at)), x1 = axis.x(to_s(until));
    if (s.target == SceneEntry::Target::Distance) {
      const double cm = s.metres * 100.0;
      svg.body << "<line x1=\"" << fixed(x0, 1) << "\" y1=\"" << fixed(ycm(cm), 1) << "\" x2=\"" << fixed(x1, 1)
               << "\" y2=\"" << fixed(ycm(cm), 1) << "\" class=\"truth\"><title>true distance " << fixed(cm, 1)
               << " cm from " << duration_text(s.at) << "</title></line>\n";
      if (i + 1 < steps_.size() && steps_[i + 1].target == SceneEntry::Target::Distance && steps_[i + 1].at < end)
        svg.line(x1, ycm(cm), x1, ycm(steps_[i + 1].metres * 100.0), "class=\"truth\"");
    } else {
      const char* what = s.target == SceneEntry::Target::None ? "none" : "silent";
      svg.body << "<rect x=\"" << fixed(x0, 1) << "\" y=\"" << fixed(top, 1) << "\" width=\""
               << fixed(x1 - x0, 1) << "\" height=\"" << fixed(kPlotHeight, 1) << "\" class=\"band\"><title>"
               << (s.target == SceneEntry::Target::None ? "nothing in range" : "module silent") << " from "
               << duration_text(s.at) << "</title></rect>\n";
      if (x1 - x0 > 40.0) svg.text(x0 + 4.0, top + 12.0, what, " class=\"note\"");
    }
  }
  for (const ReadingBucket& b : readings_) {
    const double x = axis.x(to_s(b.first));
    if (b.low == b.high) {
      svg.body << "<circle cx=\"" << fixed(x, 1) << "\" cy=\"" << fixed(ycm(static_cast<double>(b.low)), 1)
               << "\" r=\"2.5\" class=\"reading\"><title>" << duration_text(b.first) << ": " << b.low
               << " cm</title></circle>\n";
    } else {
      svg.body << "<line x1=\"" << fixed(x, 1) << "\" y1=\"" << fixed(ycm(static_cast<double>(b.low)), 1)
               << "\" x2=\"" << fixed(x, 1) << "\" y2=\"" << fixed(ycm(static_cast<double>(b.high)), 1)
               << "\" class=\"range\"><title>" << duration_text(b.first) << " to " << duration_text(b.last) << ": "
               << b.count << " readings, " << b.low << " to " << b.high << " cm</title></line>\n";
    }
  }
  svg.line(axis.x0, bottom, axis.x1, bottom, "class=\"axis\"");
  const double step = tick_step(axis.to, 10);
  for (double v = 0.0; v <= axis.to + 1e-9; v += step) {
    svg.line(axis.x(v), bottom, axis.x(v), bottom + 4.0, "class=\"axis\"");
    svg.text(axis.x(v), bottom + 16.0, fixed(v, tick_decimals(step)), " class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(axis.x1, bottom + 30.0, "s of simulated time", " class=\"tick\" text-anchor=\"end\"");
  const double legend = bottom + 30.0;
  svg.line(kLeft, legend - 4.0, kLeft + 24.0, legend - 4.0, "class=\"truth\"");
  svg.text(kLeft + 30.0, legend, "true distance", " class=\"tick\"");
  svg.body << "<circle cx=\"" << fixed(kLeft + 134.0, 1) << "\" cy=\"" << fixed(legend - 4.0, 1)
           << "\" r=\"2.5\" class=\"reading\"/>\n";
  svg.text(kLeft + 142.0, legend, "reading (cm, as printed)", " class=\"tick\"");
  y = legend + 14.0;

  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << fixed(kWidth, 0) << "\" height=\"" << fixed(y, 0)
      << "\" viewBox=\"0 0 " << fixed(kWidth, 0) << " " << fixed(y, 0) << "\">\n"
      << "<style>\n"
      << "text { font-family: 'DejaVu Sans', Arial, sans-serif; font-size: 11px; fill: #222; }\n"
      << ".title { font-size: 14px; font-weight: bold; } .subtitle { font-size: 12px; font-weight: bold; }\n"
      << ".name { font-size: 12px; } .mark { fill: #333; } .note { fill: #666; font-style: italic; }\n"
      << ".wave { fill: none; stroke-width: 1.5; } .ground { stroke: #eee; }\n"
      << ".marker { stroke: #999; stroke-dasharray: 3 3; } .axis { stroke: #444; } .grid { stroke: #eee; }\n"
      << ".limit { stroke: #bbb; stroke-dasharray: 6 3; } .truth { stroke: #1f6fb4; stroke-width: 2; }\n"
      << ".band { fill: #1f6fb4; fill-opacity: 0.08; } .reading { fill: #ff7f0e; } .range { stroke: #ff7f0e; "
         "stroke-width: 2; }\n"
      << "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << svg.body.str() << "</svg>\n";
}

}  // namespace sonvel::sim
