#include "sonvel/sim/bus.hpp"

#include "sonvel/sim/hex.hpp"

#include <cinttypes>

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kCoreBase = 0xE000E000;
constexpr std::uint32_t kCoreSize = 0x1000;

const char* gate_register(std::uint32_t rcgc_offset) {
  switch (rcgc_offset) {
    case 0x600: return "RCGCWD";
    case 0x604: return "RCGCTIMER";
    case 0x608: return "RCGCGPIO";
    case 0x60C: return "RCGCDMA";
    case 0x614: return "RCGCHIB";
    case 0x618: return "RCGCUART";
    case 0x61C: return "RCGCSSI";
    case 0x620: return "RCGCI2C";
    case 0x628: return "RCGCUSB";
    case 0x634: return "RCGCCAN";
    case 0x638: return "RCGCADC";
    case 0x63C: return "RCGCACMP";
    case 0x640: return "RCGCPWM";
    case 0x644: return "RCGCQEI";
    case 0x658: return "RCGCEEPROM";
    case 0x65C: return "RCGCWTIMER";
    default: return "RCGC";
  }
}

}  // namespace

Bus::Bus(Scheduler& scheduler, const SystemControl& sysctl) : scheduler_(scheduler), sysctl_(sysctl) {}

void Bus::attach(Peripheral& p) {
  for (std::uint32_t a = p.base(); a < p.base() + p.size(); a += 0x1000) {
    pages_.at((a - kPeripheralBase) >> 12) = &p;
  }
}

void Bus::attach_core(Peripheral& scs) { core_ = &scs; }

Peripheral* Bus::find(std::uint32_t address) const {
  if (address >= kCoreBase && address - kCoreBase < kCoreSize) return core_;
  if (address >= kPeripheralBase && address - kPeripheralBase < kPeripheralSize)
    return pages_[(address - kPeripheralBase) >> 12];
  return nullptr;
}

std::string Bus::describe(std::uint32_t address) const {
  const std::string hex = hex32(address);
  const Peripheral* p = find(address);
  if (p == nullptr) return "no peripheral at " + hex;
  const std::string reg = p->register_name(address - p->base());
  return std::string(p->name()) + (reg.empty() ? "" : " " + reg) + " (" + hex + ")";
}

void Bus::fault(std::uint32_t address, std::uint32_t pc, bool write, const std::string& why) {
  if (fault_handler_) fault_handler_(BusFault{address, pc, write, why});
}

bool Bus::access(std::uint32_t address, unsigned size, bool write, std::uint32_t& value, std::uint32_t pc) {
  const char* verb = write ? "write of " : "read of ";
  Peripheral* p = find(address);
  if (p == nullptr) {
    char text[80];
    std::snprintf(text, sizeof text, "%s0x%08" PRIx32 ", where the board has no peripheral", verb, address);
    fault(address, pc, write, text);
    value = 0;
    return false;
  }
  ClockGate gate;
  if (p->gated(gate) && !sysctl_.clocked(gate)) {
    fault(address, pc, write,
          verb + describe(address) + " with its clock off (" + gate_register(gate.rcgc_offset) + " bit " +
              std::to_string(gate.bit) + ")");
    value = 0;
    return false;
  }
  const std::uint32_t offset = address - p->base();
  const Access result = write ? p->write(offset, size, value) : p->read(offset, size, value);
  if (result == Access::NoRegister) {
    fault(address, pc, write, verb + describe(address) + ", where there is no register");
    value = 0;
    return false;
  }
  if (result == Access::Unmodelled) {
    if (!write) value = 0;
    if (report_ != nullptr && reported_.insert(address).second) {
      std::fprintf(report_, "sonvel-sim: unmodelled register %s %s at pc 0x%08" PRIx32 "\n",
                   describe(address).c_str(), write ? "written" : "read", pc);
    }
  }
  if (trace_ != nullptr) {
    const Picos t = scheduler_.now();
    const std::string reg = p->register_name(offset);
    std::fprintf(trace_, "%" PRIu64 ".%09" PRIu64 " 0x%08" PRIx32 " %c 0x%08" PRIx32 " %s %s 0x%08" PRIx32 "\n",
                 t / kPicosPerSecond, (t % kPicosPerSecond) / 1000, pc, write ? 'W' : 'R', address,
                 std::string(p->name()).c_str(), reg.empty() ? "-" : reg.c_str(), value);
  }
  if (!listeners_.empty()) {
    const MmioAccess a{scheduler_.now(), pc, address, value, write};
    for (auto& l : listeners_) l(a);
  }
  return true;
}

std::uint32_t Bus::read(std::uint32_t address, unsigned size, std::uint32_t pc) {
  std::uint32_t value = 0;
  access(address, size, false, value, pc);
  return value;
}

void Bus::write(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc) {
  access(address, size, true, value, pc);
}

bool Bus::peek(std::uint32_t address, std::uint32_t& value) {
  Peripheral* p = find(address);
  value = 0;
  if (p == nullptr) return false;
  ClockGate gate;
  if (p->gated(gate) && !sysctl_.clocked(gate)) return false;
  return p->read(address - p->base(), 4, value) == Access::Ok;
}

}  // namespace sonvel::sim
