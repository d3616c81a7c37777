#include "sonvel/sim/gdb_packet.hpp"

#include <tuple>
#include <utility>

namespace sonvel::sim::gdb {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

void Decoder::feed(std::string_view bytes, std::vector<Incoming>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
          too_long_ = false;
        } else if (c == '\x03') {
          out.push_back({Incoming::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Incoming::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Incoming::Kind::Nack, {}});
        }
        // Anything else between packets is line noise and is skipped.
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // A new packet before the end of this one: the first was cut short.
          payload_.clear();
          sum_ = 0;
          too_long_ = false;
        } else {
          sum_ = (sum_ + static_cast<unsigned char>(c)) & 0xFF;
          if (payload_.size() < kMaxPayload) payload_.push_back(c);
          else too_long_ = true;
        }
        break;
      case State::Check1:
        check_high_ = hex_digit(c);
        state_ = State::Check2;
        break;
      case State::Check2: {
        const int low = hex_digit(c);
        state_ = State::Idle;
        const bool good = check_high_ >= 0 && low >= 0 && static_cast<unsigned>(check_high_ * 16 + low) == sum_;
        if (!good) {
          out.push_back({Incoming::Kind::BadChecksum, {}});
        } else if (too_long_) {
          out.push_back({Incoming::Kind::TooLong, {}});
        } else {
          out.push_back({Incoming::Kind::Packet, std::move(payload_)});
        }
        payload_.clear();
        break;
      }
    }
  }
}

std::string frame(std::string_view payload) {
  std::string out = "$";
  unsigned sum = 0;
  auto put = [&](char c) {
    out.push_back(c);
    sum = (sum + static_cast<unsigned char>(c)) & 0xFF;
  };
  for (const char c : payload) {
    if (needs_escape(c)) {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 0xF]);
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out.push_back(data[i]);
      continue;
    }
    if (++i >= data.size()) return std::nullopt;
    out.push_back(static_cast<char>(data[i] ^ 0x20));
  }
  return out;
}

std::string to_hex(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view text) { return to_hex(text.data(), text.size()); }

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::string hex_le32(std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return to_hex(bytes, 4);
}

std::optional<std::uint32_t> parse_hex_le32(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const std::optional<std::string> bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
  return value;
}

std::optional<Range> parse_range(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = parse_hex32(text.substr(0, comma));
  const auto length = parse_hex32(text.substr(comma + 1));
  if (!address || !length) return std::nullopt;
  if (*length != 0 && static_cast<std::uint64_t>(*address) + *length - 1 > 0xFFFFFFFFull) return std::nullopt;
  return Range{*address, *length};
}

std::optional<PointRequest> parse_point(std::string_view text) {
  const std::vector<std::string_view> fields = split(text, ',');
  // Conditions and commands (";X...") after the kind are not taken.
  if (fields.size() != 3 || fields[0].size() != 1 || fields[0][0] < '0' || fields[0][0] > '4') return std::nullopt;
  const auto address = parse_hex32(fields[1]);
  const auto kind = parse_hex32(fields[2]);
  if (!address || !kind) return std::nullopt;
  return PointRequest{static_cast<unsigned>(fields[0][0] - '0'), *address, *kind};
}

namespace {

// One part of a thread id: "0", "-1" or a hex number of any zero padding.
std::optional<std::pair<ThreadId::Kind, std::uint32_t>> thread_part(std::string_view text) {
  if (text == "-1") return std::pair{ThreadId::Kind::All, 0u};
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  const auto n = parse_hex32(text);
  if (!n) return std::nullopt;
  return std::pair{*n == 0 ? ThreadId::Kind::Any : ThreadId::Kind::Number, *n};
}

bool part_includes_one(ThreadId::Kind kind, std::uint32_t number) {
  return kind != ThreadId::Kind::Number || number == 1;
}

}  // namespace

bool ThreadId::includes_ours() const {
  return part_includes_one(process, process_number) && part_includes_one(thread, thread_number);
}

bool ThreadId::selects_ours() const { return includes_ours() && thread != Kind::All; }

std::optional<ThreadId> parse_thread_id(std::string_view text) {
  ThreadId id;
  if (!text.empty() && text.front() == 'p') {
    const std::size_t dot = text.find('.');
    const auto process = thread_part(text.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1));
    if (!process) return std::nullopt;
    std::tie(id.process, id.process_number) = *process;
    if (dot == std::string_view::npos) return id;  // "pPID": every thread of the process
    text = text.substr(dot + 1);
  }
  const auto thread = thread_part(text);
  if (!thread) return std::nullopt;
  std::tie(id.thread, id.thread_number) = *thread;
  return id;
}

std::string xfer_chunk(std::string_view document, std::uint32_t offset, std::uint32_t length) {
  if (offset >= document.size()) return "l";
  const std::string_view part = document.substr(offset, length);
  std::string out(1, offset + part.size() >= document.size() ? 'l' : 'm');
  out.append(part);
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace sonvel::sim::gdb
