#include "run_outputs.hpp"

#include "sonvel/sim/snapshot.hpp"

#include <cstdio>
#include <stdexcept>

#include "options.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/escape.hpp"

namespace sonvel::cli {

using namespace sonvel::sim;

void VcdOutput::open() {
  FileOutput::open();
  vcd_ = std::make_unique<VcdWriter>(stream(), board_.now());
  for (const wiring::Probe& w : wiring::kProbes) {
    const std::size_t index = vcd_->add_signal(w.name, board_.pin_level(w.pin));
    board_.on_pin(w.pin, [this, index](bool level) { vcd_->change(index, board_.now(), level); });
  }
}

void VcdOutput::finish(Picos now) {
  if (vcd_) vcd_->finish(now);
  flush();
}

TraceOutput::TraceOutput(const std::string& path, Board& board, const std::vector<std::string>& only)
    : FileOutput("--trace-mmio", path), board_(board) {
  try {
    if (!only.empty()) only_ = MmioTrace::choose(board.bus(), only);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--trace-filter: ") + e.what());
  }
}

void TraceOutput::open() {
  FileOutput::open();
  trace_ = std::make_unique<MmioTrace>(board_.bus(), file(), only_);
}

WaveOutput::WaveOutput(const std::string& path, const Scene& scene, Board& board)
    : FileOutput("--wave", path), recorder_(scene) {
  recorder_.attach(board);
}

void WaveOutput::finish(Picos now) {
  recorder_.write_svg(stream(), now);
  flush();
}

void SnapshotOutput::save(const Board& board) {
  if (saved_) return;
  saved_ = true;
  try {
    const std::vector<std::uint8_t> bytes = snapshot_of(board);
    stream().write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  } catch (const StateError& e) {
    error_ = option() + ": " + in_quotes(where()) + ": " + e.what();
  }
  flush();
}

void SnapshotOutput::finish(Picos) {
  if (board_ != nullptr) save(*board_);
}

void ReportOutput::finish(Picos) {
  try {
    report_.write_json(stream());
  } catch (const std::runtime_error& e) {
    error_ = option() + ": " + in_quotes(where()) + ": " + e.what();
  }
  flush();
}

std::string ReportOutput::failure() const { return error_.empty() ? FileOutput::failure() : error_; }

void JunitOutput::finish(Picos) {
  std::ostream& out = stream();
  char time[32];
  std::snprintf(time, sizeof time, "%.6f", verdict_.simulated_s);
  const bool failed = !verdict_.failure.empty();
  // Names go into element text only, where xml_text makes any text safe.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites tests=\"1\" failures=\"" << (failed ? 1 : 0) << "\" time=\"" << time << "\">\n"
      << "  <testsuite name=\"sonvel-sim\" tests=\"1\" failures=\"" << (failed ? 1 : 0) << "\" errors=\"0\" time=\""
      << time << "\">\n"
      << "    <testcase classname=\"sonvel-sim\" name=\"run\" time=\"" << time << "\">\n";
  if (failed) out << "      <failure type=\"expectation\">" << xml_text(printable(verdict_.failure)) << "</failure>\n";
  out << "      <system-out>" << xml_text(printable(verdict_.name)) << ": stopped: " << xml_text(printable(verdict_.stopped))
      << "</system-out>\n"
      << "    </testcase>\n  </testsuite>\n</testsuites>\n";
  flush();
}

}  // namespace sonvel::cli
