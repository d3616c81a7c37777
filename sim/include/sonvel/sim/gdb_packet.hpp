#pragma once
// The GDB remote serial protocol's framing and field syntax, as pure functions:
// no socket, no board. `$payload#cs` packets, the 0x03 interrupt byte, the
// `}` escape of binary data, hex fields. Everything a client sends is bounded
// and checked here before the server acts on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvel::sim::gdb {

// The largest payload accepted (announced as PacketSize); a longer one is
// answered with an error and dropped.
inline constexpr std::size_t kMaxPayload = 0x4000;

struct Incoming {
  enum class Kind {
    Packet,       // a packet with a good checksum: acknowledge with '+', then answer
    BadChecksum,  // ask for it again with '-'
    TooLong,      // acknowledged and answered with an error
    Interrupt,    // 0x03 outside a packet: the client asks the running core to halt
    Ack,          // '+'
    Nack,         // '-': the last reply was not received well
  };
  Kind kind = Kind::Packet;
  std::string payload;  // Packet: the payload as sent (binary escapes still in)
};

// Turns the byte stream from the client into packets and control bytes.
class Decoder {
 public:
  void feed(std::string_view bytes, std::vector<Incoming>& out);

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_;
  unsigned sum_ = 0;
  int check_high_ = 0;
  bool too_long_ = false;
};

// "$payload#cs", with '#', '$', '}' and '*' in the payload escaped.
std::string frame(std::string_view payload);

// The `}` escape of binary data (X, vFlashWrite): nullopt for a dangling '}'.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(const void* data, std::size_t size);
std::string to_hex(std::string_view text);
// Pairs of hex digits; nullopt for an odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view hex);
// A number of 1 to 8 hex digits (no sign, no prefix).
std::optional<std::uint32_t> parse_hex32(std::string_view text);
// A 32-bit value as 8 hex digits in target (little-endian) byte order, and back.
std::string hex_le32(std::uint32_t value);
std::optional<std::uint32_t> parse_hex_le32(std::string_view text);

// "ADDR,LENGTH", both hex; the range must not pass 4 GiB.
struct Range {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};
std::optional<Range> parse_range(std::string_view text);

// "TYPE,ADDR,KIND" of Z and z packets.
struct PointRequest {
  unsigned type = 0;  // 0 software, 1 hardware breakpoint, 2 write, 3 read, 4 access watchpoint
  std::uint32_t address = 0;
  std::uint32_t kind = 0;  // breakpoint: instruction length; watchpoint: bytes watched
};
std::optional<PointRequest> parse_point(std::string_view text);

// One part of a qXfer read: `m` and the bytes from `offset`, or `l` and the
// last ones, at most `length` bytes.
std::string xfer_chunk(std::string_view document, std::uint32_t offset, std::uint32_t length);

// A thread id as clients write it: "1", zero-padded "0001" (lldb), "0" (any
// thread), "-1" (all threads), or the multiprocess form "p1.1", "p1.-1", "p1".
// nullopt for anything else. The board has one process and one thread, 1.
struct ThreadId {
  enum class Kind { Any, All, Number };
  Kind process = Kind::All;  // without a "p" part: any process
  std::uint32_t process_number = 0;
  Kind thread = Kind::All;
  std::uint32_t thread_number = 0;
  // Names the board's thread (1 of process 1), alone or among others.
  bool includes_ours() const;
  // Names exactly the board's thread, or any one thread (0).
  bool selects_ours() const;
};
std::optional<ThreadId> parse_thread_id(std::string_view text);

// Splits "a;b;c" (or any separator) into its fields.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace sonvel::sim::gdb
