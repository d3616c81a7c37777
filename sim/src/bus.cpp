#include "sonvel/sim/bus.hpp"

#include "sonvel/sim/hex.hpp"
#include "sonvel/sim/escape.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace sonvel::sim {

Bus::Bus(Scheduler& scheduler, const SystemControl& sysctl) : scheduler_(scheduler), sysctl_(sysctl) {}

void Bus::attach(Peripheral& p) {
  const chip::PeripheralInfo& info = p.info();
  for (std::uint32_t base : {info.apb_base, info.ahb_base}) {
    if (base == 0) continue;
    for (std::uint32_t a = base; a < base + info.size; a += 0x1000)
      pages_.at((a - chip::kPeripherals.base) >> 12) = window_of(p, base, base == info.ahb_base);
  }
}

void Bus::attach_core(Peripheral& model) {
  core_.insert(core_.begin(), &model);
  core_windows_.insert(core_windows_.begin(), window_of(model, model.base(), false));
}

Bus::Window Bus::window_of(Peripheral& p, std::uint32_t base, bool ahb) const {
  ClockGate gate;
  const bool gated = p.gated(gate);
  return Window{&p, base, ahb, gated, gated ? sysctl_.gate_words(gate) : SystemControl::GateWords{},
                p.info().hbctl_bit};
}

namespace {
std::vector<const Peripheral*> attached(const std::array<Bus::Window, chip::kPeripherals.size / 0x1000>& pages,
                                        const std::vector<Peripheral*>& core) {
  std::vector<const Peripheral*> models;
  auto add = [&](const Peripheral* p) {
    if (p != nullptr && std::find(models.begin(), models.end(), p) == models.end()) models.push_back(p);
  };
  for (const Bus::Window& w : pages) add(w.model);
  for (auto it = core.rbegin(); it != core.rend(); ++it) add(*it);
  return models;
}
}  // namespace

std::vector<std::string> Bus::model_names() const {
  std::vector<std::string> names;
  for (const Peripheral* p : attached(pages_, core_)) {
    if (std::find(names.begin(), names.end(), p->name()) == names.end()) names.emplace_back(p->name());
  }
  return names;
}

void Bus::trace_only(const std::vector<std::string>& names) {
  const std::vector<const Peripheral*> models = attached(pages_, core_);
  std::vector<const Peripheral*> chosen;
  for (std::string name : names) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool matched = false;
    for (const Peripheral* p : models) {
      const std::string_view model = p->name();
      // A family name leaves out the model's last letter or digit: GPIO for GPIOB.
      const bool match = model == name || (model.size() == name.size() + 1 && model.substr(0, name.size()) == name);
      if (!match) continue;
      matched = true;
      if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    }
    if (!matched) {
      std::string known;
      for (const std::string& n : model_names()) known += (known.empty() ? "" : ", ") + n;
      throw std::invalid_argument("no peripheral " + in_quotes(name) + " (the board has " + known +
                                  "; GPIO, TIMER and UART take every port, timer or UART)");
    }
  }
  trace_only_ = std::move(chosen);
}

const Bus::Window* Bus::window_at(std::uint32_t address) const {
  if (address - chip::kPeripherals.base < chip::kPeripherals.size) {
    const Window& w = pages_[(address - chip::kPeripherals.base) >> 12];
    return w.model != nullptr ? &w : nullptr;
  }
  if (address - chip::kPrivatePeripheralBus.base < chip::kPrivatePeripheralBus.size) {
    for (const Window& w : core_windows_)
      if (address - w.base < w.model->size()) return &w;
  }
  return nullptr;
}

Bus::Window Bus::window(std::uint32_t address) const {
  const Window* w = window_at(address);
  return w != nullptr ? *w : Window{};
}

std::string Bus::describe(std::uint32_t address) const {
  const std::string hex = hex32(address);
  const Window w = window(address);
  if (w.model == nullptr) return "no peripheral at " + hex;
  const std::string reg = w.model->register_name(address - w.base);
  return std::string(w.model->name()) + (reg.empty() ? "" : " " + reg) + " (" + hex + ")";
}

void Bus::fault(std::uint32_t address, std::uint32_t pc, bool write, const std::string& why) {
  if (fault_handler_) fault_handler_(BusFault{address, pc, write, why});
}

// A port is reached through one aperture at a time: APB while its GPIOHBCTL
// bit is clear, AHB while it is set.
bool Bus::reachable(const Window& w) const {
  if (w.gated && !w.gate.open()) return false;
  return w.hbctl_bit < 0 || sysctl_.gpio_on_ahb(static_cast<unsigned>(w.hbctl_bit)) == w.ahb;
}

std::string Bus::unreachable(const Window& w) const {
  if (reachable(w)) return {};
  ClockGate gate;
  if (w.model->gated(gate) && sysctl_.held_in_reset(gate))
    return "while held in reset (SR" + std::string(chip::gate_family_suffix(gate.rcgc_offset)) + " bit " +
           std::to_string(gate.bit) + ")";
  if (w.model->gated(gate) && !sysctl_.clocked(gate))
    return "with its clock off (RCGC" + std::string(chip::gate_family_suffix(gate.rcgc_offset)) + " bit " +
           std::to_string(gate.bit) + ")";
  const int bit = w.model->info().hbctl_bit;
  if (bit >= 0 && sysctl_.gpio_on_ahb(static_cast<unsigned>(bit)) != w.ahb)
    return w.ahb ? "through the AHB aperture while GPIOHBCTL selects the APB one"
                 : "through the APB aperture while GPIOHBCTL selects the AHB one";
  return {};
}

bool Bus::steady(std::uint32_t address) const {
  if (trace_ != nullptr || !listeners_.empty()) return false;
  const Window w = window(address);
  if (w.model == nullptr || !unreachable(w).empty()) return false;
  return w.model->steady(address - w.base);
}

namespace {

char* put_hex32(char* at, std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  *at++ = '0';
  *at++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = kDigits[(v >> shift) & 0xF];
  return at;
}

char* put_decimal(char* at, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* put_text(char* at, const char* end, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end - at));
  std::memcpy(at, text.data(), n);
  return at + n;
}

}  // namespace

// "<s>.<9 digits of ns> <pc> <R|W> <address> <peripheral> <register|-> <value> <function+offset>",
// formatted by hand: the trace sees every access of a run.
void Bus::trace_line(Picos t, std::uint32_t pc, bool write, std::uint32_t address, std::string_view peripheral,
                     const std::string& reg, std::uint32_t value) {
  char line[384];
  char* const end = line + 256 - 16;  // room for the value; the name of the code after it
  char* const name_end = line + sizeof line - 1;  // and the newline
  char* at = line;
  at = put_decimal(at, t / kPicosPerSecond);
  *at++ = '.';
  std::uint64_t ns = (t % kPicosPerSecond) / 1000;
  for (int i = 8; i >= 0; --i) {
    at[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  at += 9;
  *at++ = ' ';
  at = put_hex32(at, pc);
  *at++ = ' ';
  *at++ = write ? 'W' : 'R';
  *at++ = ' ';
  at = put_hex32(at, address);
  *at++ = ' ';
  at = put_text(at, end, peripheral);
  *at++ = ' ';
  at = put_text(at, end, reg.empty() ? std::string_view("-") : std::string_view(reg));
  *at++ = ' ';
  at = put_hex32(at, value);
  const std::string& name = code_name(pc);
  if (!name.empty()) {
    *at++ = ' ';
    at = put_text(at, name_end, name);
  }
  *at++ = '\n';
  // Only the run's thread writes the trace: no stream lock per line.
  fwrite_unlocked(line, 1, static_cast<std::size_t>(at - line), trace_);
}

const std::string& Bus::code_name(std::uint32_t pc) {
  static const std::string kNone;
  if (!namer_) return kNone;
  auto it = code_names_.find(pc);
  if (it == code_names_.end()) {
    std::string name = namer_(pc);
    if (name.rfind("0x", 0) == 0) name.clear();  // no symbol holds it
    it = code_names_.emplace(pc, std::move(name)).first;
  }
  return it->second;
}

bool Bus::access(std::uint32_t address, unsigned size, bool write, std::uint32_t& value, std::uint32_t pc) {
  const Window* w = window_at(address);
  if (w == nullptr || !reachable(*w)) return refuse(w, address, write, value, pc);
  const std::uint32_t offset = address - w->base;
  const Access result = write ? w->model->write(offset, size, value) : w->model->read(offset, size, value);
  if (result == Access::UnmodelledBits) {
    report_unmodelled_bits(*w->model, offset, address, pc);
  } else if (result != Access::Ok && !settle(result, address, write, value, pc)) {
    return false;
  }
  if (trace_ != nullptr || !listeners_.empty()) observe(*w, address, write, value, pc);
  return true;
}

bool Bus::refuse(const Window* w, std::uint32_t address, bool write, std::uint32_t& value, std::uint32_t pc) {
  const char* verb = write ? "write of " : "read of ";
  value = 0;
  if (w == nullptr) {
    char text[80];
    std::snprintf(text, sizeof text, "%s0x%08" PRIx32 ", where the board has no peripheral", verb, address);
    fault(address, pc, write, text);
    return false;
  }
  fault(address, pc, write, verb + describe(address) + " " + unreachable(*w));
  return false;
}

bool Bus::settle(Access result, std::uint32_t address, bool write, std::uint32_t& value, std::uint32_t pc) {
  if (result == Access::NoRegister) {
    fault(address, pc, write, (write ? "write of " : "read of ") + describe(address) + ", where there is no register");
    value = 0;
    return false;
  }
  if (result == Access::Unmodelled) {
    if (!write) value = 0;
    if (report_ != nullptr && reported_.insert(address).second) {
      const std::string& name = code_name(pc);
      std::fprintf(report_, "sonvel-sim: unmodelled register %s %s at pc 0x%08" PRIx32 "%s%s%s\n",
                   describe(address).c_str(), write ? "written" : "read", pc, name.empty() ? "" : " (",
                   name.c_str(), name.empty() ? "" : ")");
    }
  }
  return true;
}

void Bus::report_unmodelled_bits(const Peripheral& model, std::uint32_t offset, std::uint32_t address,
                                 std::uint32_t pc) {
  const std::uint32_t bits = model.unmodelled_bits_set();
  if (report_ == nullptr) return;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((bits >> bit & 1u) == 0 || !reported_bits_.insert(std::uint64_t{address & ~3u} << 5 | bit).second) continue;
    const std::string& name = code_name(pc);
    std::fprintf(report_, "sonvel-sim: unmodelled bit %.*s (bit %u) of %s set at pc 0x%08" PRIx32 "%s%s%s\n",
                 static_cast<int>(model.bit_name(offset, bit).size()), model.bit_name(offset, bit).data(), bit,
                 describe(address).c_str(), pc, name.empty() ? "" : " (", name.c_str(), name.empty() ? "" : ")");
  }
}

void Bus::observe(const Window& w, std::uint32_t address, bool write, std::uint32_t value, std::uint32_t pc) {
  Peripheral* p = w.model;
  if (trace_ != nullptr &&
      (trace_only_.empty() || std::find(trace_only_.begin(), trace_only_.end(), p) != trace_only_.end())) {
    trace_line(scheduler_.now(), pc, write, address, p->name(), p->register_name(address - w.base), value);
  }
  if (!listeners_.empty()) {
    const MmioAccess a{scheduler_.now(), pc, address, value, write};
    for (auto& l : listeners_) l(a);
  }
}

std::uint32_t Bus::read(std::uint32_t address, unsigned size, std::uint32_t pc) {
  std::uint32_t value = 0;
  access(address, size, false, value, pc);
  return value;
}

void Bus::write(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc) {
  access(address, size, true, value, pc);
}

bool Bus::peek(std::uint32_t address, std::uint32_t& value, unsigned size) const {
  value = 0;
  const Window w = window(address);
  if (w.model == nullptr || !unreachable(w).empty()) return false;
  // An unmodelled register reads 0 for a debugger too.
  return w.model->peek(address - w.base, size, value) != Access::NoRegister;
}

}  // namespace sonvel::sim
