// The GDB remote protocol's parsers on arbitrary bytes from a client: the
// packet decoder never keeps more than the largest payload it accepts, a
// packet it passes on has a payload within that bound, and every field parser
// either gives a value within its syntax or nothing; never a crash or
// undefined behaviour.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "sonvel/sim/gdb_packet.hpp"

using namespace sonvel::sim::gdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The stream in two pieces, cut where the input says, as a socket may deliver it.
  Decoder decoder;
  std::vector<Incoming> incoming;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  decoder.feed(bytes.substr(0, cut), incoming);
  decoder.feed(bytes.substr(cut), incoming);
  for (const Incoming& in : incoming) {
    if (in.kind != Incoming::Kind::Packet) continue;
    if (in.payload.size() > kMaxPayload) sonvel::fuzz::broken("payload beyond kMaxPayload", in.payload.substr(0, 64));
    // Framing what was received and decoding it again gives it back.
    Decoder again;
    std::vector<Incoming> back;
    again.feed(frame(in.payload), back);
    if (back.size() != 1 || back[0].kind != Incoming::Kind::Packet)
      sonvel::fuzz::broken("a framed payload does not decode as one packet", in.payload.substr(0, 64));
  }
  // Each field parser on the whole input.
  (void)unescape_binary(bytes);
  if (const auto text = from_hex(bytes); text && to_hex(*text).size() != bytes.size())
    sonvel::fuzz::broken("from_hex and to_hex disagree", bytes.substr(0, 64));
  (void)parse_hex32(bytes);
  if (const auto v = parse_hex_le32(bytes); v && parse_hex_le32(hex_le32(*v)) != v)
    sonvel::fuzz::broken("hex_le32 does not round-trip", bytes.substr(0, 64));
  if (const auto r = parse_range(bytes); r && std::uint64_t{r->address} + r->length > (std::uint64_t{1} << 32))
    sonvel::fuzz::broken("range past 4 GiB accepted", bytes.substr(0, 64));
  (void)parse_point(bytes);
  (void)split(bytes, ';');
  const std::string chunk = xfer_chunk(bytes, size == 0 ? 0 : data[0], size > 1 ? data[1] : 0);
  if (chunk.empty() || chunk.size() > 1u + (size > 1 ? data[1] : 0))
    sonvel::fuzz::broken("qXfer chunk beyond its length", chunk.substr(0, 64));
  return 0;
}
