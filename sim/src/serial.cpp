#include "sonvel/sim/serial.hpp"

#include <algorithm>

namespace sonvel::sim {

Picos SerialFormat::bits(std::uint64_t halves) const {
  return static_cast<Picos>(static_cast<unsigned __int128>(bit_numerator) * halves * kPicosPerSecond /
                            (2 * static_cast<unsigned __int128>(bit_denominator)));
}

bool SerialFormat::parity_bit(std::uint8_t data) const {
  if (stick) return !even;
  unsigned ones = 0;
  for (unsigned i = 0; i < data_bits; ++i) ones += (data >> i) & 1u;
  return even ? (ones % 2) != 0 : (ones % 2) == 0;
}

SerialReceiver::SerialReceiver(Scheduler& scheduler, std::string name, std::function<std::optional<SerialFormat>()> format,
                               std::function<void(const SerialFrame&)> received)
    : scheduler_(scheduler), name_(std::move(name)), format_(std::move(format)), received_(std::move(received)) {}

SerialReceiver::~SerialReceiver() { scheduler_.cancel(event_); }

void SerialReceiver::abort() {
  scheduler_.cancel(event_);
  event_ = 0;
  edges_.clear();
}

void SerialReceiver::line(bool level) {
  if (level == level_) return;
  level_ = level;
  if (event_ != 0) {
    edges_.emplace_back(scheduler_.now(), level);
    return;
  }
  if (level) {
    wait_for_idle_ = false;
    return;
  }
  if (!wait_for_idle_) begin(scheduler_.now());
}

// A falling edge at `at` may be a start bit: it is checked at its middle.
void SerialReceiver::begin(Picos at) {
  const std::optional<SerialFormat> format = format_ ? format_() : std::nullopt;
  if (!format) return;
  frame_format_ = *format;
  start_ = at;
  edges_.clear();
  event_ = scheduler_.at(start_ + frame_format_.bits(1), *this, kCheckStart);
}

// A start bit that is high again at its middle was noise: the receiver looks
// again from the first falling edge after that middle, if there was one.
void SerialReceiver::check_start() {
  event_ = 0;
  const Picos middle = start_ + frame_format_.bits(1);
  if (!level_at(middle)) {
    // The last stop bit's middle: the frame is complete then.
    const Picos done =
        start_ + frame_format_.bits(2 * (frame_format_.frame_bits() - frame_format_.stop_bits) + 1);
    event_ = scheduler_.at(done, *this, kSample);
    return;
  }
  const std::vector<std::pair<Picos, bool>> edges = std::move(edges_);
  edges_.clear();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].second || edges[i].first <= middle) continue;
    begin(edges[i].first);
    for (std::size_t j = i + 1; j < edges.size(); ++j) edges_.push_back(edges[j]);
    return;
  }
}

bool SerialReceiver::level_at(Picos t) const {
  bool level = false;  // the start bit's level
  for (const auto& [when, to] : edges_) {
    if (when > t) break;
    level = to;
  }
  return level;
}

void SerialReceiver::sample() {
  event_ = 0;
  const SerialFormat& f = frame_format_;
  auto bit = [&](unsigned k) { return level_at(start_ + f.bits(2 * k + 1)); };
  SerialFrame frame;
  frame.start = start_;
  bool any_high = false;
  for (unsigned i = 0; i < f.data_bits; ++i) {
    const bool b = bit(1 + i);
    any_high |= b;
    if (b) frame.data = static_cast<std::uint8_t>(frame.data | (1u << i));
  }
  unsigned k = 1 + f.data_bits;
  if (f.parity) {
    const bool p = bit(k++);
    any_high |= p;
    frame.parity_error = p != f.parity_bit(frame.data);
  }
  // The first stop bit decides; the receiver does not check a second one.
  const bool stop = bit(k);
  frame.framing_error = !stop;
  if (!stop && !any_high) {
    frame.brk = true;
    frame.parity_error = false;
    wait_for_idle_ = !level_;
  }
  edges_.clear();
  received_(frame);
}

SerialSender::SerialSender(Scheduler& scheduler, std::string name, std::function<void(bool)> drive)
    : scheduler_(scheduler), name_(std::move(name)), drive_(std::move(drive)) {}

Picos SerialSender::send(const std::vector<std::uint8_t>& bytes, Picos at, const SerialFormat& f) {
  Picos start = std::max({at, free_at_, scheduler_.now()});
  for (std::uint8_t byte : bytes) {
    std::vector<bool> levels{false};
    for (unsigned i = 0; i < f.data_bits; ++i) levels.push_back(((byte >> i) & 1u) != 0);
    if (f.parity) levels.push_back(f.parity_bit(byte));
    for (unsigned i = 0; i < f.stop_bits; ++i) levels.push_back(true);
    bool previous = true;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      if (levels[k] == previous) continue;
      previous = levels[k];
      const bool level = levels[k];
      scheduler_.at(start + f.bits(2 * k), *this, 0, level ? 1 : 0);
    }
    start += f.bits(2 * levels.size());
  }
  free_at_ = start;
  return start;
}

void save_format(StateWriter& out, const SerialFormat& format) {
  out.u64(format.bit_numerator);
  out.u64(format.bit_denominator);
  out.u32(format.data_bits);
  out.flag(format.parity);
  out.flag(format.even);
  out.flag(format.stick);
  out.u32(format.stop_bits);
}

SerialFormat load_format(StateReader& in) {
  SerialFormat f;
  f.bit_numerator = in.u64();
  f.bit_denominator = in.u64();
  f.data_bits = in.u32();
  f.parity = in.flag();
  f.even = in.flag();
  f.stick = in.flag();
  f.stop_bits = in.u32();
  if (f.bit_numerator == 0 || f.bit_denominator == 0 || f.data_bits < 5 || f.data_bits > 8 || f.stop_bits < 1 ||
      f.stop_bits > 2)
    throw StateError("the state is corrupt: a serial format no UART sets");
  return f;
}

void SerialReceiver::save_state(StateWriter& out) const {
  out.flag(level_);
  out.flag(wait_for_idle_);
  save_format(out, frame_format_);
  out.u64(start_);
  out.u32(static_cast<std::uint32_t>(edges_.size()));
  for (const auto& [t, level] : edges_) {
    out.u64(t);
    out.flag(level);
  }
  out.u64(event_);
}

void SerialReceiver::load_state(StateReader& in) {
  level_ = in.flag();
  wait_for_idle_ = in.flag();
  frame_format_ = load_format(in);
  start_ = in.u64();
  const std::uint32_t n = in.count(1u << 12, "a serial frame's edges");
  edges_.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    const Picos t = in.u64();
    edges_.emplace_back(t, in.flag());
  }
  event_ = in.u64();
}

void SerialSender::save_state(StateWriter& out) const { out.u64(free_at_); }
void SerialSender::load_state(StateReader& in) { free_at_ = in.u64(); }

}  // namespace sonvel::sim
