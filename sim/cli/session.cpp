#include "session.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "checks.hpp"
#include "console_sink.hpp"
#include "line_source.hpp"
#include "exit_status.hpp"
#include "pacing.hpp"
#include "signals.hpp"
#include "terminal.hpp"
#include "web_link.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/controls.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/gdb_server.hpp"
#include "sonvel/sim/input.hpp"
#include "sonvel/sim/firmware/report.hpp"
#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/vcd.hpp"
#include "sonvel/sim/firmware/wave.hpp"

namespace sonvel::cli {
namespace {

using namespace sonvel::sim;

// How long a terminal program takes from opening the pty to reading it.
constexpr auto kReaderSettle = std::chrono::milliseconds(300);

// Keeps the board to the end of the process, reachable, so leak checkers
// see memory in use rather than lost.
void leave_to_exit(std::unique_ptr<Board> board) {
  static std::unique_ptr<Board>* kept = new std::unique_ptr<Board>;
  *kept = std::move(board);
}

std::string format_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// Keys typed on a pty go to the UART's RX pin (UART1: PB0, UART0: PA0) as a
// terminal sends them: 8N1 at the baud the UART is set to (9600 before that).
// Like a real line, it carries no more than its baud: the pty is read only
// once the bytes taken before are on the wire, at most kTypedChunk at a time,
// and the rest waits in the pty (its writer blocks) rather than in memory.
class TypedInput {
 public:
  static constexpr std::size_t kTypedChunk = 64;

  TypedInput(Board& board, unsigned uart) : board_(board), uart_(uart) {}
  void take_from(ConsoleSink& sink) {
    if (board_.now() < free_at_) return;
    const std::string input = sink.take_input(kTypedChunk);
    if (input.empty()) return;
    std::uint32_t baud = 9600;
    if (const auto f = board_.uart(uart_).format())
      baud = static_cast<std::uint32_t>((f->bit_denominator + f->bit_numerator / 2) / f->bit_numerator);
    free_at_ = board_.send_to_uart(uart_, std::vector<std::uint8_t>(input.begin(), input.end()), board_.now(), baud);
  }

 private:
  Board& board_;
  unsigned uart_;
  Picos free_at_ = 0;
};

// An output file's stream after its writes: the message when one failed.
std::string stream_failure(const std::ostream& out, const std::string& option, const std::string& path) {
  if (out) return {};
  return option + ": cannot write " + in_quotes(path) + ": " + std::strerror(errno != 0 ? errno : EIO);
}

std::string file_failure(std::FILE* file, const std::string& option, const std::string& path) {
  if (file == nullptr || !std::ferror(file)) return {};
  return option + ": cannot write " + in_quotes(path) + ": " + std::strerror(errno != 0 ? errno : EIO);
}

void attach_vcd(Board& board, std::unique_ptr<VcdWriter>& vcd) {
  for (const wiring::Probe& w : wiring::kProbes) {
    const std::size_t index = vcd->add_signal(w.name, board.pin_level(w.pin));
    board.on_pin(w.pin, [&vcd, &board, index](bool level) { vcd->change(index, board.now(), level); });
  }
}

// Holds the run, before its first instruction, until every pty has a reader,
// so that a terminal program sees the first byte: picocom and tio discard what
// is pending when they open a port. False when a signal ended the wait.
bool wait_for_readers(const std::vector<ConsoleSink*>& sinks) {
  for (ConsoleSink* sink : sinks) {
    if (!sink->is_pty()) continue;
    std::fprintf(stderr, "sonvel-sim: waiting for a reader on %s (--wait-reader)\n", sink->pty_path().c_str());
    while (!sink->reader_present()) {
      if (stop_signal()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The reader flushes the port and sets its line just after it opens it;
  // a byte sent in that moment would be discarded.
  std::this_thread::sleep_for(kReaderSettle);
  return stop_signal() == 0;
}

}  // namespace

int run_session(const Options& o) {
  BoardOptions board_options;
  if (!o.scene.empty()) board_options.scene = load_scene(o.scene);
  board_options.sensor.fault = parse_sensor_fault(o.sensor_fault);
  if (o.temperature) board_options.sensor.temperature_c = *o.temperature;
  board_options.crystal_starts = !o.no_crystal;
  std::optional<Scenario> scenario;
  if (!o.scenario.empty()) scenario = load_scenario(o.scenario);
  if (scenario && !scenario->scene.empty()) board_options.scene = scenario->scene;
  ElfImage image = ElfImage::load(o.elf);
  // Two new ptys are two places; the same file, stream or link is one.
  if (!o.uart0.empty() && o.uart0 == o.console && o.uart0 != "pty")
    throw UsageError("--console and --uart0 both to " + in_quotes(o.uart0) + ": give each its own place");
  for (const auto& [option, where] : {std::pair{"--console", &o.console}, std::pair{"--uart0", &o.uart0}})
    if (!o.itm.empty() && o.itm == *where && o.itm != "pty")
      throw UsageError(std::string(option) + " and --itm both to " + in_quotes(o.itm) + ": give each its own place");

  // The board, and with it the CPU engine, before any output file: input the
  // board refuses leaves earlier outputs alone, and an engine that cannot
  // start is the simulator's failure, not bad input.
  std::unique_ptr<Board> board_holder;
  try {
    board_holder = std::make_unique<Board>(std::move(image), board_options);
  } catch (const ElfError&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonvel-sim: simulator error: %s\n", printable(e.what()).c_str());
    std::fprintf(stderr, "sonvel-sim: 0.000 s simulated in 0.000 s (0.0x real time), 0 reports; stopped: simulator error\n");
    return kExitFirmwareStopped;
  }
  Board& board = *board_holder;

  // Output files are opened before the run so a bad path fails at once.
  std::ofstream vcd_file, report_check;
  if (!o.vcd.empty()) {
    vcd_file.open(o.vcd, std::ios::binary | std::ios::trunc);
    if (!vcd_file) throw UsageError("--vcd: cannot write " + in_quotes(o.vcd) + ": " + std::strerror(errno));
  }
  if (!o.report.empty()) {
    report_check.open(o.report, std::ios::trunc);
    if (!report_check) throw UsageError("--report: cannot write " + in_quotes(o.report) + ": " + std::strerror(errno));
    report_check.close();
  }
  std::ofstream wave_file;
  if (!o.wave.empty()) {
    wave_file.open(o.wave, std::ios::binary | std::ios::trunc);
    if (!wave_file) throw UsageError("--wave: cannot write " + in_quotes(o.wave) + ": " + std::strerror(errno));
  }
  std::FILE* trace = nullptr;
  if (!o.trace.empty()) {
    trace = std::fopen(o.trace.c_str(), "w");
    if (trace == nullptr)
      throw UsageError("--trace-mmio: cannot write " + in_quotes(o.trace) + ": " + std::strerror(errno));
  }
  ConsoleSink console("--console", "console", o.console);
  std::unique_ptr<ConsoleSink> uart0;
  if (!o.uart0.empty()) uart0 = std::make_unique<ConsoleSink>("--uart0", "uart0", o.uart0);
  std::vector<ConsoleSink*> sinks{&console};
  if (uart0) sinks.push_back(uart0.get());
  std::unique_ptr<ConsoleSink> itm;
  if (!o.itm.empty()) itm = std::make_unique<ConsoleSink>("--itm", "itm", o.itm);
  if (itm) sinks.push_back(itm.get());
  TypedInput typed_console(board, 1), typed_uart0(board, 0);
  std::unique_ptr<LineSource> control_lines;
  if (!o.control.empty()) control_lines = std::make_unique<LineSource>(o.control);
  if (o.wait_reader && !console.is_pty() && !(uart0 && uart0->is_pty()))
    throw UsageError("--wait-reader: there is no pty to wait on (give --console pty or --uart0 pty)");

  if (trace != nullptr) board.bus().trace_to(trace);
  if (!o.trace_filter.empty()) {
    if (trace == nullptr) throw UsageError("--trace-filter: there is no trace to filter (give --trace-mmio FILE)");
    try {
      board.bus().trace_only(o.trace_filter);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--trace-filter: ") + e.what());
    }
  }
  // The first output that could not be written; it ends the run (exit 4).
  std::string output_failure;
  auto check_outputs = [&] {
    std::vector<std::string> failures{stream_failure(vcd_file, "--vcd", o.vcd), file_failure(trace, "--trace-mmio", o.trace)};
    for (const ConsoleSink* sink : sinks) failures.push_back(sink->failure());
    for (const std::string& f : failures)
      if (output_failure.empty() && !f.empty()) output_failure = f;
    return output_failure.empty();
  };

  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    vcd = std::make_unique<VcdWriter>(vcd_file);
    attach_vcd(board, vcd);
  }
  std::unique_ptr<WaveRecorder> wave;
  if (!o.wave.empty()) {
    wave = std::make_unique<WaveRecorder>(board_options.scene);
    wave->attach(board);
  }
  RunReport report;
  report.keep_reports(!o.report.empty() || !o.web.empty());  // the list only for the JSON that prints it
  board.on_pin(wiring::kLedRed, [&](bool level) { report.led_edge(board.now(), level); });
  board.on_pin(wiring::kTrigger, [&](bool level) { report.trigger_edge(board.now(), level); });
  board.on_console_byte([&](std::uint8_t byte, Picos start) {
    console.put(byte);
    report.console_byte(start, byte);
  });
  // The LaunchPad's debug UART: UART0 TX on PA1, which its USB bridge carries.
  if (uart0) board.on_uart_tx(0, [&uart0](std::uint8_t byte, Picos) { uart0->put(byte); });
  // SWO output as a probe takes it: the probe enables tracing and stimulus
  // port 0 through the debug port, and shows the bytes written to port 0.
  if (itm) {
    board.core_debug().debugger_enable_trace();
    board.itm().debugger_enable(1);
    board.itm().on_stimulus([&itm](unsigned port, const std::uint8_t* bytes, unsigned size) {
      if (port == 0)
        for (unsigned i = 0; i < size; ++i) itm->put(bytes[i]);
    });
  }

  // What the run checks: console expectations from the options, a scenario's steps.
  RunChecks checks(board, o, std::move(scenario));

  // Changes while the board runs: a script's lines, a person's keys.
  Controls controls(board, board_options.scene, board_options.sensor.fault);
  const bool keys = !o.no_keys && o.control != "-" && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);

  board.cpu().watch_interrupt_flag(stop_flag());
  // Paced when a person watches a UART as it comes (a terminal or a pty), or
  // writes control lines as the board runs (a FIFO, a pipe, a terminal).
  bool watched = control_lines && control_lines->live();
  for (const ConsoleSink* sink : sinks) watched = watched || sink->is_terminal();
  Pacer pacer(o.realtime.value_or(watched || !o.web.empty()));
  // A signal while waiting for a reader ends the run before it starts, with
  // every output written all the same.
  const bool no_reader = o.wait_reader && !wait_for_readers(sinks);
  if (no_reader) std::fprintf(stderr, "sonvel-sim: stopped before the run: no reader came\n");
  pacer.reanchor(board.now());
  std::unique_ptr<GdbServer> gdb;
  if (!o.gdb.empty()) {
    try {
      gdb = std::make_unique<GdbServer>(board, parse_gdb_address(o.gdb), o.gdb_wait);
    } catch (const GdbServerError& e) {
      throw UsageError(e.what());
    }
    gdb->watch_stop_flag(stop_flag());
    // Time stood still while the core was halted: pacing starts afresh.
    gdb->on_resume([&pacer, &board] { pacer.reanchor(board.now()); });
    // What the firmware sent before the halt reaches its readers now.
    gdb->on_halt([&] {
      for (ConsoleSink* sink : sinks) sink->flush();
      if (trace != nullptr) std::fflush(trace);
      if (vcd_file.is_open()) vcd_file.flush();
    });
    std::fprintf(stderr, "sonvel-sim: gdb server on %s:%u%s\n", gdb->host().c_str(), static_cast<unsigned>(gdb->port()),
                 o.gdb_wait ? ", the core held at the reset vector until a debugger attaches" : "");
  }
  std::unique_ptr<WebLink> web;
  if (!o.web.empty()) {
    web = std::make_unique<WebLink>(board, controls, pacer, report, wave.get(),
                                    WebLink::Setup{o.web, o.vcd, board_options.scene, o.sensor_fault, o.temperature,
                                                   gdb ? std::optional(gdb->port()) : std::nullopt, o.elf});
  }
  Picos end = o.time.value_or(std::numeric_limits<Picos>::max());
  if (checks.timeout()) end = std::min(end, *checks.timeout());
  checks.start();
  std::unique_ptr<Terminal> terminal;
  if (keys) terminal = std::make_unique<Terminal>();
  std::uint64_t console_sent = 0;
  // Between two slices: control lines and keys that came, then the status line.
  auto take_controls = [&]() -> bool {
    if (control_lines) {
      control_lines->poll(
          [&](const std::string& line, std::size_t number) {
            controls.take_line(line, "--control line " + std::to_string(number));
          },
          [&] { return controls.has_room(); });
    }
    if (!terminal) return true;
    for (const Key key : terminal->keys()) {
      const std::optional<std::string> step = step_for_key(key, controls);
      if (!step) return false;
      // Behind a long delay with every place taken, a key is lost, as on a full keyboard buffer.
      if (controls.has_room()) controls.take_line(*step, "key");
    }
    const bool console_wrote = console.is_stdout() && console.sent() != console_sent;
    console_sent = console.sent();
    const bool led = board.gpio('F').pin_level(1);
    terminal->status([&](std::size_t columns) { return status_text(controls, led, to_s(board.now()), columns); },
                     console_wrote);
    return true;
  };
  bool bad_control = false;

  StopInfo stop;
  std::string stopped = "time";
  int status = kExitOk;
  bool internal_error = false;
  try {
    for (;;) {
      if (no_reader) {
        stopped = stop_reason();
        break;
      }
      if (checks.decided()) break;
      RunLimits limits;
      limits.until = std::min(end, board.now() + std::min(pacer.slice(), end - std::min(end, board.now())));
      limits.condition = checks.condition();
      if (web && !web->before_slice(limits, [] { return stop_signal() != 0; })) {
        stopped = stop_signal() == SIGTERM ? "terminated" : "interrupted";
        break;
      }
      stop = gdb ? gdb->run(limits) : board.run(limits);
      if (limits.single_step && stop.reason == StopReason::Step) stop.reason = StopReason::Time;
      for (ConsoleSink* sink : sinks) sink->flush();
      typed_console.take_from(console);
      if (uart0) typed_uart0.take_from(*uart0);
      if (trace != nullptr) std::fflush(trace);
      if (vcd_file.is_open()) vcd_file.flush();
      if (!check_outputs()) {
        stopped = "output failed";
        break;
      }
      if (stop_signal()) {
        stopped = stop_reason();
        break;
      }
      if (gdb && gdb->killed()) {
        stopped = "ended by the debugger";
        break;
      }
      if (console.closed()) {
        stopped = "console closed";
        break;
      }
      if (!take_controls()) {
        stopped = "quit";
        break;
      }
      if (web) web->after_slice();
      if (stop.reason == StopReason::Predicate) break;
      if (stop.reason != StopReason::Time) {
        stopped = stop.message;
        status = kExitFirmwareStopped;
        break;
      }
      if (board.now() >= end) break;
      pacer.wait_for(board.now());
    }
  } catch (const ControlError& e) {
    stop.message = e.what();
    stopped = "bad control line";
    bad_control = true;
    status = kExitBadInput;
  } catch (const std::exception& e) {
    // The run has started: what went wrong is the simulator's, not the input's.
    stop.message = std::string("internal error: ") + e.what();
    stopped = stop.message;
    internal_error = true;
    status = kExitFirmwareStopped;
  }
  // The verdict of the checks, when the run was not ended by the firmware or the simulator.
  std::string unmet;
  if (status == kExitOk) {
    unmet = checks.verdict(stopped, board.now());
    if (!unmet.empty()) {
      status = kExitExpectation;
      stopped = "expectation failed";
    } else if (checks.waits()) {
      stopped = "expectations met";
    }
  }
  if (web) web->finish(stopped);
  if (gdb) gdb->finish();
  const double wall_s = pacer.wall_seconds();
  const double sim_s = to_s(board.now());

  if (terminal) terminal->close();
  for (ConsoleSink* sink : sinks) sink->end_line();
  if (vcd) vcd->finish(board.now());
  if (vcd_file.is_open()) vcd_file.flush();
  if (trace != nullptr) std::fflush(trace);
  check_outputs();
  if (trace != nullptr) std::fclose(trace);
  if (wave) {
    wave->write_svg(wave_file, board.now());
    wave_file.flush();
    if (output_failure.empty()) output_failure = stream_failure(wave_file, "--wave", o.wave);
  }
  if (!output_failure.empty()) stopped = "output failed";
  report.set_run(sim_s, wall_s, stopped);
  report.set_console_dropped(console.dropped());
  if (!o.report.empty()) {
    std::ofstream out(o.report, std::ios::trunc);
    try {
      report.write_json(out);
    } catch (const std::runtime_error& e) {
      if (output_failure.empty()) output_failure = "--report: " + o.report + ": " + e.what();
    }
    out.flush();
    if (output_failure.empty()) output_failure = stream_failure(out, "--report", o.report);
  }
  if (!output_failure.empty()) {
    // Outputs that are missing or cut short: that is what the caller must hear.
    status = kExitOutputFailed;
    stopped = "output failed";
    std::fprintf(stderr, "sonvel-sim: %s\n", printable(output_failure).c_str());
  }
  if (status == kExitFirmwareStopped || bad_control) std::fprintf(stderr, "sonvel-sim: %s\n", printable(stop.message).c_str());
  if (status == kExitExpectation) std::fprintf(stderr, "sonvel-sim: FAILED: %s\n", printable(unmet).c_str());
  std::string dropped;
  for (const ConsoleSink* sink : sinks) {
    if (sink->dropped() != 0)
      dropped += "; " + std::to_string(sink->dropped()) + " " + sink->what() + " bytes dropped: the pty reader fell behind";
  }
  std::fprintf(stderr, "sonvel-sim: %s simulated in %s (%.1fx real time), %llu reports; stopped: %s%s\n",
               format_seconds(sim_s).c_str(), format_seconds(wall_s).c_str(), wall_s > 0 ? sim_s / wall_s : 0.0,
               static_cast<unsigned long long>(report.report_count()),
               internal_error ? "internal error" : status == kExitFirmwareStopped ? "firmware stopped" : printable(stopped).c_str(),
               dropped.c_str());
  // Every output is written and closed. The engine's teardown (freeing its
  // translated code and tables, a few hundred microseconds) is left to the
  // process's exit, which returns the memory at once.
  leave_to_exit(std::move(board_holder));
  return status;
}

}  // namespace sonvel::cli
