#include "web_link.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "options.hpp"
#include "pacing.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/controls.hpp"
#include "sonvel/sim/gdb_server.hpp"
#include "sonvel/sim/json.hpp"
#include "sonvel/sim/firmware/console.hpp"
#include "sonvel/sim/firmware/report.hpp"
#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/firmware/wave.hpp"
#include "web_assets.hpp"
#include "web_server.hpp"

namespace sonvel::cli {

using namespace sonvel::sim;
using sonvel::web::WebServer;

namespace {

// Ten frames a second: as fast as a person follows the LED, the console and
// the strip, and what a browser draws them at for a tenth of a core or so;
// beside the run the frames cost next to nothing.
constexpr auto kFramePeriod = std::chrono::milliseconds(100);
// What one frame carries at most: at ten times real time a frame has about
// 1,000 edges and 1,000 console bytes; what a faster run makes beyond that
// between two frames is counted as lost, not kept (a page could not draw it).
constexpr std::size_t kFrameConsole = 4096, kFrameEdges = 4096, kFrameReadings = 512;
// What a page that joins is given of the past.
constexpr std::size_t kHistoryConsole = 32 * 1024, kHistoryEdges = 16384, kHistoryReadings = 2048, kHistoryTaken = 256;
constexpr std::size_t kMaxRecorded = 10000;  // lines in a recorded scenario
constexpr Picos kMaxTypedAhead = kPicosPerSecond;  // typing still to go out on a UART's RX line

// The signals of the logic strip and the LED, in the order the page numbers them.
struct Wire {
  const char* name;
  BoardPin pin;
};
constexpr Wire kWires[] = {{"PB4", wiring::kTrigger}, {"PB5", wiring::kEcho},     {"PB1", wiring::kConsoleTx},
                           {"PF1", wiring::kLedRed},  {"PF2", wiring::kLedBlue}, {"PF3", wiring::kLedGreen}};
// Pins shown, not drawn on the strip: the buttons and the console's RX.
constexpr Wire kShown[] = {{"PF4", wiring::kSw1}, {"PF0", wiring::kSw2}, {"PB0", wiring::kConsoleRx}};

std::int64_t ns(Picos t) { return static_cast<std::int64_t>(t / kPicosPerNano); }

// Bytes as the page's terminal takes them: each byte one character, U+0000 to U+00FF.
Json byte_text(const std::string& bytes) {
  std::string utf8;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return utf8;
}

// Exactly, as the duration parser reads it back.
std::string exact_seconds(Picos t) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%012" PRIu64 "s", static_cast<std::uint64_t>(t / kPicosPerSecond),
                static_cast<std::uint64_t>(t % kPicosPerSecond));
  std::string out = text;
  while (out.size() > 2 && out[out.size() - 2] == '0') out.erase(out.size() - 2, 1);
  if (out[out.size() - 2] == '.') out.erase(out.size() - 2, 1);
  return out;
}

template <typename T>
void keep_last(std::vector<T>& items, std::size_t most) {
  if (items.size() > most) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(most));
}

}  // namespace

struct WebLink::Pending {
  struct EdgeAt {
    unsigned wire;
    Picos t;
    bool level;
  };
  struct Reading {
    Picos t;
    long cm;
    std::optional<double> true_cm;
  };
  std::string console;          // bytes on PB1
  std::vector<Picos> console_t;  // each one's start bit
  std::string uart0;
  std::vector<EdgeAt> edges;
  std::vector<Reading> readings;
  std::vector<std::pair<Picos, std::string>> taken;
  std::uint64_t lost_edges = 0, lost_console = 0;

  void add_console(std::uint8_t byte, Picos t, std::size_t most) {
    if (console.size() >= most) {
      ++lost_console;
      return;
    }
    console.push_back(static_cast<char>(byte));
    console_t.push_back(t);
  }
  void merge_into(Pending& history) const {
    history.console += console;
    history.console_t.insert(history.console_t.end(), console_t.begin(), console_t.end());
    if (history.console.size() > kHistoryConsole) {
      const std::size_t cut = history.console.size() - kHistoryConsole;
      history.console.erase(0, cut);
      history.console_t.erase(history.console_t.begin(), history.console_t.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    history.uart0 += uart0;
    if (history.uart0.size() > kHistoryConsole) history.uart0.erase(0, history.uart0.size() - kHistoryConsole);
    history.edges.insert(history.edges.end(), edges.begin(), edges.end());
    keep_last(history.edges, kHistoryEdges);
    history.readings.insert(history.readings.end(), readings.begin(), readings.end());
    keep_last(history.readings, kHistoryReadings);
    history.taken.insert(history.taken.end(), taken.begin(), taken.end());
    keep_last(history.taken, kHistoryTaken);
  }
};

WebLink::WebLink(Board& board, Controls& controls, Pacer& pacer, RunReport& report, WaveRecorder* wave, Setup setup)
    : board_(board), controls_(controls), pacer_(pacer), report_(report), wave_(wave), setup_(std::move(setup)),
      pending_(std::make_unique<Pending>()), history_(std::make_unique<Pending>()),
      last_frame_(std::chrono::steady_clock::now()) {
  GdbAddress address;
  try {
    address = parse_listen_address(setup_.address, "--web");
  } catch (const GdbServerError& e) {
    throw UsageError(e.what());
  }
  if (setup_.temperature) temperature_c_ = *setup_.temperature;
  if (!pacer_.realtime()) speed_ = Speed::Fast;  // --fast
  try {
    server_ = std::make_unique<WebServer>(address.host, address.port, sonvel::web::page_assets(), setup_.vcd);
  } catch (const sonvel::web::WebServerError& e) {
    throw UsageError(e.what());
  }
  if (wave_ == nullptr) {
    own_wave_ = std::make_unique<WaveRecorder>(Scene{});
    own_wave_->attach(board_);
    wave_ = own_wave_.get();
  }
  for (unsigned i = 0; i < std::size(kWires); ++i) {
    board_.on_pin(kWires[i].pin, [this, i](bool level) {
      if (pending_->edges.size() >= kFrameEdges) {
        ++pending_->lost_edges;
        return;
      }
      pending_->edges.push_back({i, board_.now(), level});
    });
  }
  board_.on_console_byte([this](std::uint8_t byte, Picos start) {
    pending_->add_console(byte, start, kFrameConsole);
    const auto reading = reports_.feed(start, byte);
    if (reading && pending_->readings.size() < kFrameReadings) {
      const SceneEntry target = controls_.target();
      std::optional<double> true_cm;
      if (target.target == SceneEntry::Target::Distance) true_cm = target.metres * 100.0;
      pending_->readings.push_back({board_.now(), reading->cm, true_cm});
    }
  });
  board_.on_uart_tx(0, [this](std::uint8_t byte, Picos) {
    if (pending_->uart0.size() < kFrameConsole) pending_->uart0.push_back(static_cast<char>(byte));
  });
  std::fprintf(stderr, "sonvel-sim: web view on %s (open it in a browser; the token lets only you in)\n",
               server_->url().c_str());
}

WebLink::~WebLink() = default;

bool WebLink::before_slice(RunLimits& limits, bool (*stop)()) {
  limits.single_step = false;
  while (speed_ == Speed::Pause && !step_now_) {
    if (stop()) return false;
    server_->wait_for_incoming(std::chrono::milliseconds(20));
    take_lines();
    answer_downloads();
    publish(false);
  }
  if (step_now_) {
    step_now_ = false;
    limits.single_step = true;
  }
  return true;
}

void WebLink::after_slice() {
  take_lines();
  answer_downloads();
  publish(false);
}

void WebLink::finish(const std::string& stopped) {
  stopped_ = stopped;
  publish(true);
  server_->drain(std::chrono::milliseconds(500));
}

void WebLink::error_to(std::uint64_t client, const std::string& message) {
  Json error;
  error["type"] = "error";
  error["message"] = message;
  server_->send_to(client, error.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WebLink::take_lines() {
  for (const sonvel::web::Incoming& in : server_->take_incoming()) {
    switch (in.kind) {
      case sonvel::web::Incoming::Kind::Joined: {
        server_->send_to(in.client, hello());
        Pending copy = *history_;
        server_->send_to(in.client, frame(copy, true));
        break;
      }
      case sonvel::web::Incoming::Kind::Left: break;
      case sonvel::web::Incoming::Kind::Line: take_line(in.client, in.text); break;
    }
  }
}

void WebLink::take_line(std::uint64_t client, const std::string& text) {
  WebMessage message;
  try {
    message = parse_web_message(text);
  } catch (const WebMessageError& e) {
    return error_to(client, e.what());
  }
  switch (message.kind) {
    case WebMessage::Kind::Control: {
      if (!controls_.has_room())
        return error_to(client, "too many steps wait behind a delay: this line was dropped");
      if (message.step->kind == Step::Kind::Type && !typed_in_time(*message.step))
        return error_to(client, "typed faster than the UART's baud takes it: these bytes were dropped");
      try {
        controls_.take_line(message.line, "page");
      } catch (const ControlError& e) {
        return error_to(client, e.what());
      }
      if (message.step->temperature) temperature_c_ = *message.step->temperature;
      pending_->taken.emplace_back(board_.now(), message.line);
      if (taken_.size() < kMaxRecorded) taken_.emplace_back(board_.now(), message.line);
      break;
    }
    case WebMessage::Kind::Speed:
      speed_ = message.speed == Speed::Step ? Speed::Pause : message.speed;
      step_now_ = message.speed == Speed::Step;
      if (speed_ == Speed::RealTime) pacer_.set_rate(1.0, board_.now());
      if (speed_ == Speed::Times10) pacer_.set_rate(10.0, board_.now());
      if (speed_ == Speed::Fast) pacer_.set_rate(0.0, board_.now());
      // Paused or stepping: the wall clock runs on without the board, and pacing
      // starts afresh when the run goes on.
      if (speed_ == Speed::Pause) pacer_.set_rate(pacer_.rate(), board_.now());
      publish(true);
      break;
    case WebMessage::Kind::Reset:
      board_.reset();
      pending_->taken.emplace_back(board_.now(), "# reset");
      if (taken_.size() < kMaxRecorded) taken_.emplace_back(board_.now(), "# reset");
      break;
  }
}

// Like a real line, RX carries no more than its baud: bytes typed faster
// than that would wait in the board's sender without bound. A type line is
// taken while at most kMaxTypedAhead of earlier typing is still to go out
// (at 9600 baud, 960 bytes); a step behind a delay is counted from now.
bool WebLink::typed_in_time(const Step& step) {
  std::uint32_t baud = 9600;
  if (const auto f = board_.uart(step.uart).format())
    baud = static_cast<std::uint32_t>((f->bit_denominator + f->bit_numerator / 2) / f->bit_numerator);
  Picos& busy = typed_busy_until_[step.uart];
  busy = std::max(busy, board_.now());
  if (busy - board_.now() > kMaxTypedAhead) return false;
  busy += static_cast<Picos>(step.text.size()) * 10 * kPicosPerSecond / baud;  // 8N1: ten bits a byte
  return true;
}

void WebLink::answer_downloads() {
  for (const sonvel::web::DownloadRequest& request : server_->take_downloads()) {
    if (request.what == "report") {
      report_.set_run(to_s(board_.now()), pacer_.wall_seconds(), "running");
      std::ostringstream out;
      try {
        report_.write_json(out);
      } catch (const std::exception& e) {
        server_->answer(request.id, 500, "text/plain; charset=utf-8", "", std::string("the report failed: ") + e.what());
        continue;
      }
      server_->answer(request.id, 200, "application/json", "sonvel-report.json", out.str());
    } else if (request.what == "wave.svg") {
      std::ostringstream out;
      wave_->write_svg(out, board_.now());
      server_->answer(request.id, 200, "image/svg+xml", "sonvel-wave.svg", out.str());
    } else if (request.what == "scenario.yaml") {
      server_->answer(request.id, 200, "text/yaml; charset=utf-8", "sonvel-recorded.yaml", recorded_scenario());
    } else {
      server_->answer(request.id, 404, "text/plain; charset=utf-8", "", "no such download (report, wave.svg, vcd, scenario.yaml)\n");
    }
  }
}

std::string WebLink::recorded_scenario() const {
  std::string out =
      "# What the page did, as a scenario: each control at the simulated time it\n"
      "# was taken. Replay it with: sonvel-sim --scenario FILE " + setup_.firmware + "\n";
  out += "name: recorded from the web view\n";
  if (!setup_.scene.empty()) {
    std::string scene;
    for (const SceneEntry& e : setup_.scene) {
      char cm[40];
      std::snprintf(cm, sizeof cm, "%.10gcm", e.metres * 100.0);
      if (!scene.empty()) scene += ',';
      scene += exact_seconds(e.at);
      scene += ':';
      scene += e.target == SceneEntry::Target::Distance ? cm : e.target == SceneEntry::Target::Silent ? "silent" : "none";
    }
    out += "scene: \"" + scene + "\"\n";
  }
  out += "steps:\n";
  std::vector<std::string> first;
  if (setup_.fault != "none") first.push_back("fault=" + setup_.fault);
  if (setup_.temperature) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *setup_.temperature);
    first.push_back(std::string("temperature=") + text);
  }
  std::string opening = "set";
  for (const std::string& f : first) opening += " " + f;
  if (!first.empty()) out += "  - " + step_line_yaml(opening) + "\n";
  Picos at = 0;
  std::size_t steps = first.size();
  for (const auto& [t, line] : taken_) {
    if (t > at) {
      out += "  - " + step_line_yaml("delay " + exact_seconds(t - at)) + "\n";
      at = t;
      ++steps;
    }
    if (line.front() == '#') {
      out += "  " + line + ": no scenario step resets the board\n";
      continue;
    }
    out += "  - " + step_line_yaml(line) + "\n";
    ++steps;
  }
  // A scenario needs a step; the run up to now is its last one.
  if (board_.now() > at) out += "  - " + step_line_yaml("delay " + exact_seconds(board_.now() - at)) + "\n";
  else if (steps == 0) out += "  - " + step_line_yaml("delay 0s") + "\n";
  if (taken_.size() >= kMaxRecorded) out += "# only the first " + std::to_string(kMaxRecorded) + " controls are recorded\n";
  return out;
}

std::string WebLink::hello() const {
  Json hello;
  hello["type"] = "hello";
  hello["firmware"] = setup_.firmware;
  hello["gdb"] = setup_.gdb_port ? Json(*setup_.gdb_port) : Json(nullptr);
  hello["vcd"] = !setup_.vcd.empty();
  Json wires = Json::array();
  for (const Wire& w : kWires) wires.push_back(w.name);
  hello["wires"] = wires;
  hello["faults"] = {"none", "bleed-through", "silent", "stuck-high", "late-start", "glitch"};
  return hello.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string WebLink::frame(Pending& part, bool whole) {
  Json f;
  f["type"] = "state";
  f["seq"] = whole ? 0 : ++seq_;
  f["whole"] = whole;
  f["t"] = ns(board_.now());
  f["cycles"] = board_.cpu().cycles();
  f["pc"] = board_.cpu().reg(CoreReg::PC);
  const auto wall = std::chrono::steady_clock::now();
  double ratio = 0.0;
  if (!ratio_samples_.empty()) {
    const double dw = std::chrono::duration<double>(wall - ratio_samples_.front().second).count();
    if (dw > 0) ratio = to_s(board_.now() - ratio_samples_.front().first) / dw;
  }
  f["ratio"] = at_resolution(ratio, 3);
  f["speed"] = std::string(speed_name(speed_));
  if (!stopped_.empty()) f["stopped"] = stopped_;
  Json pins = Json::object();
  for (const Wire& w : kWires) pins[w.name] = board_.pin_level(w.pin) ? 1 : 0;
  for (const Wire& w : kShown) pins[w.name] = board_.pin_level(w.pin) ? 1 : 0;
  f["pins"] = pins;
  const SceneEntry target = controls_.target();
  Json sensor;
  sensor["target"] = target.target == SceneEntry::Target::Distance ? "distance"
                     : target.target == SceneEntry::Target::Silent ? "silent"
                                                                    : "none";
  sensor["cm"] = at_resolution(controls_.last_distance_cm(), 3);
  sensor["fault"] = fault_name(controls_.fault());
  sensor["temperature"] = temperature_c_;
  f["sensor"] = sensor;
  f["console"] = byte_text(part.console);
  Json console_t = Json::array();
  for (const Picos t : part.console_t) console_t.push_back(ns(t));
  f["console_t"] = console_t;
  f["uart0"] = byte_text(part.uart0);
  Json edges = Json::array();
  for (const Pending::EdgeAt& e : part.edges) edges.push_back({e.wire, ns(e.t), e.level ? 1 : 0});
  f["edges"] = edges;
  Json readings = Json::array();
  for (const Pending::Reading& r : part.readings)
    readings.push_back({ns(r.t), r.cm, r.true_cm ? Json(at_resolution(*r.true_cm, 3)) : Json(nullptr)});
  f["readings"] = readings;
  Json taken = Json::array();
  for (const auto& [t, line] : part.taken) taken.push_back({ns(t), line});
  f["taken"] = taken;
  f["lost"] = {{"edges", part.lost_edges}, {"console", part.lost_console}};
  return f.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void WebLink::publish(bool force) {
  const auto wall = std::chrono::steady_clock::now();
  if (!force && wall - last_frame_ < kFramePeriod) return;
  last_frame_ = wall;
  ratio_samples_.emplace_back(board_.now(), wall);
  while (ratio_samples_.size() > 1 && wall - ratio_samples_.front().second > std::chrono::seconds(1))
    ratio_samples_.pop_front();
  server_->broadcast(frame(*pending_, false));
  pending_->merge_into(*history_);
  pending_ = std::make_unique<Pending>();
}

}  // namespace sonvel::cli
