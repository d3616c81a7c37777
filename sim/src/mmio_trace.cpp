#include "sonvel/sim/mmio_trace.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sonvel/sim/bus.hpp"
#include "sonvel/sim/escape.hpp"
#include "sonvel/sim/peripheral.hpp"

namespace sonvel::sim {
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

MmioTrace::MmioTrace(Bus& bus, std::FILE* out, std::vector<const Peripheral*> only)
    : bus_(bus), out_(out), only_(std::move(only)) {
  bus_.on_access([this](const MmioAccess& a) { line(a); });
}

std::vector<const Peripheral*> MmioTrace::choose(const Bus& bus, const std::vector<std::string>& names) {
  const std::vector<const Peripheral*> models = bus.models();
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
      for (const std::string& n : bus.model_names()) known += (known.empty() ? "" : ", ") + n;
      throw std::invalid_argument("no peripheral " + in_quotes(name) + " (the board has " + known +
                                  "; GPIO, TIMER and UART take every port, timer or UART)");
    }
  }
  return chosen;
}

// "<s>.<9 digits of ns> <pc> <R|W> <address> <peripheral> <register|-> <value> <function+offset>",
// formatted by hand: the trace sees every access of a run.
void MmioTrace::line(const MmioAccess& access) {
  const Bus::Window w = bus_.window(access.address);
  if (w.model == nullptr) return;
  if (!only_.empty() && std::find(only_.begin(), only_.end(), w.model) == only_.end()) return;
  const Picos t = access.t;
  const std::uint32_t pc = access.pc, address = access.address, value = access.value;
  const bool write = access.write;
  const std::string_view peripheral = w.model->name();
  const std::string reg = w.model->register_name(address - w.base);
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
  const std::string& name = bus_.code_name(pc);
  if (!name.empty()) {
    *at++ = ' ';
    at = put_text(at, name_end, name);
  }
  *at++ = '\n';
  // Only the run's thread writes the trace: no stream lock per line.
  fwrite_unlocked(line, 1, static_cast<std::size_t>(at - line), out_);
}


}  // namespace sonvel::sim
