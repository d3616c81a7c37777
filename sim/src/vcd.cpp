#include "sonvel/sim/vcd.hpp"

namespace sonvel::sim {

VcdWriter::VcdWriter(std::ostream& out) : out_(out) {}
VcdWriter::~VcdWriter() = default;
std::size_t VcdWriter::add_signal(const std::string& name, bool initial) {
  signals_.push_back(Signal{name, std::string(1, static_cast<char>('!' + signals_.size())), initial, initial});
  return signals_.size() - 1;
}
void VcdWriter::change(std::size_t, Picos, bool) {}
void VcdWriter::finish(Picos) {}
void VcdWriter::write_header() {}
void VcdWriter::flush_pending() {}

}  // namespace sonvel::sim
