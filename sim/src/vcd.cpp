#include "sonvel/sim/vcd.hpp"

#include <stdexcept>

namespace sonvel::sim {
namespace {

// VCD identifiers: printable ASCII from '!' to '~', more characters after 94 signals.
std::string identifier(std::size_t index) {
  std::string id;
  do {
    id.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index-- > 0);
  return id;
}

std::string sanitized(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == ' ' || c == '\t' || c == '\n') c = '_';
  }
  return out;
}

std::uint64_t microsecond_of(Picos t) { return t / kPicosPerMicro; }

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Picos start)
    : out_(out), start_us_(start / kPicosPerMicro), last_stamp_us_(start / kPicosPerMicro), last_change_(start) {}

VcdWriter::~VcdWriter() {
  if (!finished_) {
    flush_pending();
    if (!header_written_) write_header();
    out_.flush();
  }
}

std::size_t VcdWriter::add_signal(const std::string& name, bool initial) {
  if (header_written_ || have_pending_) {
    throw std::logic_error("VcdWriter: signals must be added before the first change");
  }
  signals_.push_back(Signal{sanitized(name), identifier(signals_.size()), initial, initial});
  return signals_.size() - 1;
}

void VcdWriter::write_header() {
  header_written_ = true;
  out_ << "$version sonvel-sim $end\n"
       << "$timescale 1us $end\n"
       << "$scope module board $end\n";
  for (const Signal& s : signals_) out_ << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
  out_ << "$upscope $end\n"
       << "$enddefinitions $end\n"
       << "#" << start_us_ << "\n"
       << "$dumpvars\n";
  for (Signal& s : signals_) {
    // Changes within the first microsecond give the initial values.
    if (have_pending_ && pending_us_ == 0) s.written = s.level;
    out_ << (s.written ? '1' : '0') << s.id << '\n';
  }
  out_ << "$end\n";
  if (have_pending_ && pending_us_ == 0) have_pending_ = false;
}

// Writes the microsecond that has collected changes: each signal that ends it
// at another level than the file shows gets one change. A pulse that begins
// and ends inside one microsecond leaves no trace; at the 104 us bits of the
// console and the 10 us trigger pulse nothing of interest is that short.
void VcdWriter::flush_pending() {
  if (!header_written_) write_header();
  if (!have_pending_) return;
  have_pending_ = false;
  // One write per time stamp: the stream's per-insertion cost would be most
  // of the waveform's.
  std::string& text = scratch_;
  text.clear();
  for (Signal& s : signals_) {
    if (s.level == s.written) continue;
    if (text.empty()) {
      text += '#';
      text += std::to_string(pending_us_);
      text += '\n';
      last_stamp_us_ = pending_us_;
    }
    text += s.level ? '1' : '0';
    text += s.id;
    text += '\n';
    s.written = s.level;
  }
  if (!text.empty()) out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void VcdWriter::change(std::size_t index, Picos t, bool level) {
  if (finished_) throw std::logic_error("VcdWriter: change after finish()");
  if (index >= signals_.size()) throw std::out_of_range("VcdWriter: no such signal");
  if (t < last_change_) throw std::logic_error("VcdWriter: changes must come in time order");
  last_change_ = t;
  const std::uint64_t us = microsecond_of(t);
  if (have_pending_ && us != pending_us_) flush_pending();
  if (!have_pending_) {
    pending_us_ = us;
    have_pending_ = true;
  }
  signals_[index].level = level;
}

void VcdWriter::finish(Picos end) {
  if (finished_) return;
  flush_pending();
  const std::uint64_t end_us = microsecond_of(end);
  if (end_us > last_stamp_us_) out_ << '#' << end_us << '\n';
  finished_ = true;
  out_.flush();
}

}  // namespace sonvel::sim
