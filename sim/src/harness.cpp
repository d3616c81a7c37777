#include "sonvel/sim/harness.hpp"

#include <map>
#include <stdexcept>

#include "sonvel/sim/board.hpp"

namespace sonvel::sim {
namespace {

std::uint32_t pin_key(char port, unsigned pin) {
  if (port >= 'a' && port <= 'f') port = static_cast<char>(port - 'a' + 'A');
  if (port < 'A' || port > 'F' || pin > 7)
    throw std::out_of_range(std::string("no pin P") + port + std::to_string(pin) + " (ports A-F, pins 0-7)");
  return static_cast<std::uint32_t>(port - 'A') * 8 + pin;
}

// The registers a call() or idle_for() borrows and gives back.
struct SavedRegisters {
  std::uint32_t r[13] = {};
  std::uint32_t sp = 0, lr = 0, pc = 0, xpsr = 0, primask = 0;
};

SavedRegisters save(const Cpu& cpu) {
  SavedRegisters s;
  for (unsigned i = 0; i < 13; ++i) s.r[i] = cpu.reg(general_reg(i));
  s.sp = cpu.reg(CoreReg::SP);
  s.lr = cpu.reg(CoreReg::LR);
  s.pc = cpu.reg(CoreReg::PC);
  s.xpsr = cpu.reg(CoreReg::XPSR);
  s.primask = cpu.reg(CoreReg::PRIMASK);
  return s;
}

void restore(Cpu& cpu, const SavedRegisters& s) {
  for (unsigned i = 0; i < 13; ++i) cpu.set_reg(general_reg(i), s.r[i]);
  cpu.set_reg(CoreReg::SP, s.sp);
  cpu.set_reg(CoreReg::LR, s.lr);
  cpu.set_reg(CoreReg::PC, s.pc);
  cpu.set_reg(CoreReg::XPSR, s.xpsr);
  cpu.set_reg(CoreReg::PRIMASK, s.primask);
}

}  // namespace

struct Harness::State {
  StopInfo last_stop;
  std::map<std::uint32_t, std::vector<Edge>> histories;
  std::vector<ConsoleByte> console;
};

Harness::Harness(const std::string& elf_path, HarnessOptions options) : state_(std::make_unique<State>()) {
  board_ = std::make_unique<Board>(ElfImage::load(elf_path), std::move(options));
  board_->cpu().map_sentinel();
  board_->cpu().keep_exception_history(true);  // tests read the exceptions taken
  board_->bus().report_to(nullptr);  // tests read accesses through on_mmio, not stderr
  for (const BoardPin p : {wiring::kConsoleTx, wiring::kTrigger, wiring::kEcho, wiring::kLedRed}) watch_pin(p.port, p.pin);
  board_->on_console_byte([this](std::uint8_t byte, Picos start) { state_->console.push_back({start, byte}); });
}

Harness::~Harness() = default;

Board& Harness::board() { return *board_; }

StopInfo Harness::run_for(double seconds) {
  RunLimits limits;
  limits.until = board_->now() + from_s(seconds);
  return state_->last_stop = board_->run(limits);
}

StopInfo Harness::run_to(std::string_view symbol_name, double timeout_s) {
  RunLimits limits;
  limits.until = board_->now() + from_s(timeout_s);
  limits.until_reason = StopReason::Timeout;
  limits.stop_at = symbol(symbol_name);
  limits.stop_at_reason = StopReason::Symbol;
  return state_->last_stop = board_->run(limits);
}

StopInfo Harness::run_until(const std::function<bool()>& condition, double timeout_s) {
  if (condition()) {
    state_->last_stop = StopInfo{StopReason::Predicate, "condition met", "", board_->cpu().reg(CoreReg::PC)};
    return state_->last_stop;
  }
  RunLimits limits;
  limits.until = board_->now() + from_s(timeout_s);
  limits.until_reason = StopReason::Timeout;
  limits.condition = &condition;
  return state_->last_stop = board_->run(limits);
}

StopInfo Harness::step() { return state_->last_stop = board_->cpu().step(); }

Picos Harness::now() const { return board_->now(); }
double Harness::now_s() const { return to_s(board_->now()); }
const StopInfo& Harness::last_stop() const { return state_->last_stop; }

std::uint32_t Harness::symbol(std::string_view name) const {
  const ElfSymbol* s = board_->image().find(name);
  if (s == nullptr) throw std::out_of_range("no symbol '" + std::string(name) + "' in the image");
  return s->value;
}

std::uint32_t Harness::symbol_size(std::string_view name) const {
  const ElfSymbol* s = board_->image().find(name);
  if (s == nullptr) throw std::out_of_range("no symbol '" + std::string(name) + "' in the image");
  return s->size;
}

bool Harness::has_symbol(std::string_view name) const { return board_->image().find(name) != nullptr; }

std::uint32_t Harness::read32(std::uint32_t address) const {
  std::uint32_t v = 0;
  if (!board_->cpu().read_memory(address, &v, 4))
    throw std::out_of_range("read32: no memory at 0x" + std::to_string(address));
  return v;
}

std::uint8_t Harness::read8(std::uint32_t address) const {
  std::uint8_t v = 0;
  if (!board_->cpu().read_memory(address, &v, 1)) throw std::out_of_range("read8: no memory at that address");
  return v;
}

void Harness::write32(std::uint32_t address, std::uint32_t value) {
  if (!board_->cpu().write_memory(address, &value, 4)) throw std::out_of_range("write32: no memory at that address");
}

void Harness::write8(std::uint32_t address, std::uint8_t value) {
  if (!board_->cpu().write_memory(address, &value, 1)) throw std::out_of_range("write8: no memory at that address");
}

std::uint32_t Harness::call(std::string_view function, const std::vector<std::uint32_t>& args, double timeout_s) {
  if (args.size() > 8) throw std::invalid_argument("call: at most 8 arguments (4 in registers, 4 on the stack)");
  Cpu& cpu = board_->cpu();
  const std::uint32_t entry = symbol(function);
  const SavedRegisters saved = save(cpu);
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) cpu.set_reg(general_reg(static_cast<unsigned>(i)), args[i]);
  // Arguments after the fourth go on the stack below the caller's frame, the
  // fifth at the callee's SP; the stack stays 8-byte aligned, as AAPCS requires at a call.
  const std::uint32_t stacked = args.size() > 4 ? static_cast<std::uint32_t>(args.size() - 4) : 0;
  const std::uint32_t sp = (saved.sp - 4 * stacked) & ~7u;
  for (std::uint32_t i = 0; i < stacked; ++i) write32(sp + 4 * i, args[4 + i]);
  cpu.set_reg(CoreReg::SP, sp);
  cpu.set_reg(CoreReg::LR, Cpu::kSentinelBase | 1u);
  cpu.set_reg(CoreReg::PC, entry & ~1u);
  RunLimits limits;
  limits.until = board_->now() + from_s(timeout_s);
  limits.until_reason = StopReason::Timeout;
  limits.stop_at = Cpu::kSentinelBase;
  limits.stop_at_reason = StopReason::Returned;
  state_->last_stop = board_->run(limits);
  const std::uint32_t result = cpu.reg(CoreReg::R0);
  if (state_->last_stop.reason != StopReason::Returned) {
    const std::string why = state_->last_stop.message;
    restore(cpu, saved);
    throw std::runtime_error("call of " + std::string(function) + " did not return: " + why);
  }
  restore(cpu, saved);
  return result;
}

void Harness::idle_for(double seconds) {
  Cpu& cpu = board_->cpu();
  const SavedRegisters saved = save(cpu);
  cpu.set_reg(CoreReg::PC, Cpu::kSentinelBase + 0x100);
  RunLimits limits;
  limits.until = board_->now() + from_s(seconds);
  state_->last_stop = board_->run(limits);
  restore(cpu, saved);
}

void Harness::raise_irq(unsigned irq) { board_->nvic().set_pending(16 + irq); }

std::uint32_t Harness::reg(CoreReg r) const { return board_->cpu().reg(r); }

// A register goes through the bus's peek: reading it through the processor's
// memory would be a real access (a FIFO popped, COUNTFLAG cleared).
std::uint32_t Harness::peek(std::uint32_t address) {
  std::uint32_t v = 0;
  if (board_->bus().find(address) != nullptr) {
    board_->bus().peek(address, v);
    return v;
  }
  if (board_->cpu().read_memory(address, &v, 4)) return v;
  return v;
}

std::uint32_t Harness::system_clock_hz() const { return board_->sysctl().sysclk_hz(); }
std::uint64_t Harness::cycles() const { return board_->cpu().cycles(); }
const std::vector<ExceptionRecord>& Harness::exceptions() const { return board_->cpu().exceptions(); }
void Harness::on_mmio(std::function<void(const MmioAccess&)> listener) { board_->bus().on_access(std::move(listener)); }

void Harness::drive_pin(char port, unsigned pin, double t_s, bool level) {
  pin_key(port, pin);
  board_->drive_pin(port, pin, from_s(t_s), level);
}

bool Harness::pin_level(char port, unsigned pin) const {
  pin_key(port, pin);
  return board_->gpio(port).pin_level(pin);
}

void Harness::watch_pin(char port, unsigned pin) {
  const std::uint32_t key = pin_key(port, pin);
  if (state_->histories.count(key) != 0) return;
  state_->histories[key];
  board_->on_pin(port, pin, [this, key](bool level) { state_->histories[key].push_back({board_->now(), level}); });
}

const std::vector<Edge>& Harness::pin_history(char port, unsigned pin) const {
  const auto it = state_->histories.find(pin_key(port, pin));
  if (it == state_->histories.end())
    throw std::out_of_range(std::string("pin P") + port + std::to_string(pin) + " is not watched (watch_pin first)");
  return it->second;
}

const std::vector<ConsoleByte>& Harness::console() const { return state_->console; }

std::string Harness::console_text() const {
  std::string text;
  for (const auto& b : state_->console) text.push_back(static_cast<char>(b.byte));
  return text;
}

}  // namespace sonvel::sim
