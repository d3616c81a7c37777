// sonvel-report ELF OUT.json [--time DURATION]
//
// The firmware's figures: flash and SRAM use from the image's sections, then a
// run on the simulated board (60 s by default, with the scene in front of the
// sensor changing) for the stack high-water mark, the cycles spent in each
// interrupt handler, the latency from the echo's falling edge to the timer
// read, the trigger pulse width and the measurement cycle period. Prints a
// table and writes the same figures as JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sonvel/sim/duration.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/chip.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/harness.hpp"
#include "sonvel/sim/hex.hpp"
#include "sonvel/sim/json.hpp"
#include "sonvel/sim/firmware/report.hpp"

namespace {

using sonvel::sim::Harness;
using sonvel::sim::Picos;
using sonvel::sim::Stats;

constexpr std::uint32_t kFlashSize = sonvel::sim::chip::kFlash.size;
constexpr std::uint32_t kSramSize = sonvel::sim::chip::kSram.size;
// The firmware's echo timer, Timer0: a read of its count (GPTMTAR at 0x048,
// GPTMTAV at 0x050) is the firmware taking an edge's time.
constexpr std::uint32_t kGptmTar = sonvel::sim::chip::kTimer[0].apb_base + 0x048;
constexpr std::uint32_t kGptmTav = sonvel::sim::chip::kTimer[0].apb_base + 0x050;
constexpr std::uint32_t kStackPaint = 0x5AA5C33C;
// A timer read this long after an echo edge belongs to something else.
constexpr double kLatencyWindowUs = 100.0;

bool in_sram(std::uint32_t a) { return sonvel::sim::chip::kSram.contains(a); }

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "sonvel-report: " << message << "\n";
  std::exit(1);
}

struct Options {
  std::string elf;
  std::string out;
  double seconds = 60.0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  std::string time;
  CLI::App app(
      "Runs the image for --time (default 60 s) of simulated time on the simulated\n"
      "board with a changing scene, prints its figures (memory use, stack high-water\n"
      "mark, interrupt handler cycles, echo-to-timer-read latency, trigger pulse,\n"
      "cycle period) and writes them to OUT.json.",
      "sonvel-report");
  app.set_help_flag("-h,--help", "this text");
  app.add_option("ELF", o.elf, "the firmware image")->required();
  app.add_option("OUT.json", o.out, "where the figures go")->required();
  app.add_option("--time", time, "simulated time of the run, e.g. 60, 60s, 500ms")->type_name("DURATION");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    fail(std::string(e.what()) + " (see --help)");
  }
  if (!time.empty()) {
    try {
      o.seconds = sonvel::sim::to_s(sonvel::sim::parse_duration(time));
    } catch (const sonvel::sim::DurationError& e) {
      fail(std::string("--time: ") + e.what());
    }
    if (!(o.seconds > 0.0)) fail("--time: the run needs a positive time, not '" + time + "'");
  }
  return o;
}

// The scene of the run: near, far, out of range, silent, nearer than an inch,
// beyond 144 in, and back; each held long enough for dozens of reports.
sonvel::sim::Scene changing_scene(double seconds) {
  using Target = sonvel::sim::SceneEntry::Target;
  struct Step {
    double at_fraction;
    Target target;
    double metres;
    const char* text;
  };
  const Step steps[] = {
      {0.0, Target::Distance, 0.35, "35cm"},    {0.13, Target::Distance, 0.3556, "14in"},
      {0.26, Target::None, 0, "none"},          {0.40, Target::Distance, 1.20, "120cm"},
      {0.53, Target::Silent, 0, "silent"},      {0.66, Target::Distance, 0.02, "2cm"},
      {0.80, Target::Distance, 3.81, "150in"},  {0.90, Target::Distance, 0.60, "60cm"},
  };
  sonvel::sim::Scene scene;
  for (const Step& s : steps) {
    sonvel::sim::SceneEntry e;
    e.at = sonvel::sim::from_s(s.at_fraction * seconds);
    e.target = s.target;
    e.metres = s.metres;
    e.text = s.text;
    scene.push_back(e);
  }
  return scene;
}

struct MemoryUse {
  std::uint32_t flash = 0;         // bytes of the sections programmed into flash
  std::uint32_t flash_image = 0;   // extent of the programmed image from address 0 (sonvel.bin), alignment gaps included
  std::uint32_t sram = 0;
  std::vector<sonvel::sim::ElfSection> sections;  // allocated, non-empty
};

// Flash: every byte programmed (the sections whose bytes are in the file:
// vectors, code, constants, the start-up records and the initial data, which
// is programmed into flash and copied to SRAM). SRAM: every allocated section
// that runs there (vector copy, stack, zeroed and initialised data).
MemoryUse memory_use(const sonvel::sim::ElfImage& image) {
  MemoryUse m;
  for (const auto& s : image.sections()) {
    if ((s.flags & sonvel::sim::kShfAlloc) == 0 || s.size == 0) continue;
    m.sections.push_back(s);
    if (s.loaded()) m.flash += s.size;
    if (in_sram(s.address)) m.sram += s.size;
  }
  for (const auto& seg : image.segments()) {
    const std::uint32_t end = seg.address + static_cast<std::uint32_t>(seg.bytes.size());
    if (!seg.bytes.empty() && !in_sram(seg.address) && end > m.flash_image) m.flash_image = end;
  }
  return m;
}

struct StackRegion {
  std::uint32_t bottom = 0;
  std::uint32_t top = 0;
};

StackRegion stack_region(const sonvel::sim::ElfImage& image) {
  for (const auto& s : image.sections()) {
    if (s.name == ".stack" && s.size > 0) return {s.address, s.address + s.size};
  }
  const auto* top = image.find("__STACK_TOP");
  const auto* size = image.find("__STACK_SIZE");
  if (top != nullptr && size != nullptr) return {top->value - size->value, top->value};
  fail("the image has neither a .stack section nor __STACK_TOP and __STACK_SIZE: cannot find the stack");
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string stats_text(const std::optional<Stats>& s, int decimals, const char* unit) {
  if (!s) return "none seen";
  const std::string unit_text = *unit != '\0' ? std::string(" ") + unit : std::string();
  return fixed(s->min, decimals) + " / " + fixed(s->median, decimals) + " / " + fixed(s->max, decimals) + unit_text;
}

struct HandlerFigures {
  unsigned exception = 0;
  std::string name;
  std::size_t count = 0;
  std::optional<Stats> cycles;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  if (!std::filesystem::exists(options.elf)) {
    fail(options.elf + ": no such image; build the firmware first (make firmware)");
  }
  std::optional<sonvel::sim::ElfImage> image;
  try {
    image = sonvel::sim::ElfImage::load(options.elf);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const MemoryUse memory = memory_use(*image);
  const StackRegion stack = stack_region(*image);

  sonvel::sim::HarnessOptions harness_options;
  harness_options.scene = changing_scene(options.seconds);
  std::optional<Harness> board;
  try {
    board.emplace(options.elf, harness_options);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  Harness& h = *board;

  // Paint the whole stack before the first instruction runs; whatever the
  // firmware ever pushes overwrites the pattern.
  for (std::uint32_t a = stack.bottom; a < stack.top; a += 4) h.write32(a, kStackPaint);

  std::vector<Picos> timer_reads;
  h.on_mmio([&](const sonvel::sim::MmioAccess& a) {
    if (!a.write && (a.address == kGptmTav || a.address == kGptmTar)) timer_reads.push_back(a.t);
  });

  const auto wall_start = std::chrono::steady_clock::now();
  const sonvel::sim::StopInfo stop = h.run_for(options.seconds);
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (stop.reason != sonvel::sim::StopReason::Time) {
    fail("the firmware did not keep running for " + fixed(options.seconds, 1) + " s: " + stop.message);
  }

  // Stack high-water mark: the lowest word no longer holding the paint.
  std::uint32_t lowest_used = stack.top;
  for (std::uint32_t a = stack.bottom; a < stack.top; a += 4) {
    if (h.read32(a) != kStackPaint) {
      lowest_used = a;
      break;
    }
  }
  const std::uint32_t stack_used = stack.top - lowest_used;

  const double clock_hz = static_cast<double>(h.system_clock_hz());
  std::map<unsigned, std::vector<double>> cycles_by_exception;
  for (const auto& e : h.exceptions()) {
    if (e.exit != 0) cycles_by_exception[e.exception].push_back(static_cast<double>(e.cycles));
  }
  std::vector<HandlerFigures> handlers;
  for (auto& [exception, cycles] : cycles_by_exception) {
    HandlerFigures f;
    f.exception = exception;
    const std::uint32_t vector_base = h.peek(0xE000ED08);
    f.name = image->describe(h.read32(vector_base + 4 * exception) & ~1u);
    f.count = cycles.size();
    f.cycles = sonvel::sim::stats_of(cycles);
    handlers.push_back(f);
  }

  // Echo fall to the handler's read of the running count.
  std::vector<double> latency_us;
  for (const auto& edge : h.pin_history(sonvel::sim::wiring::kEcho.port, sonvel::sim::wiring::kEcho.pin)) {
    if (edge.level) continue;
    const auto read = std::lower_bound(timer_reads.begin(), timer_reads.end(), edge.t);
    if (read == timer_reads.end()) continue;
    const double us = sonvel::sim::to_us(*read - edge.t);
    if (us <= kLatencyWindowUs) latency_us.push_back(us);
  }

  std::vector<double> trigger_us, period_ms;
  const auto& trig = h.pin_history(sonvel::sim::wiring::kTrigger.port, sonvel::sim::wiring::kTrigger.pin);
  std::optional<Picos> last_rise;
  for (std::size_t i = 0; i < trig.size(); ++i) {
    if (!trig[i].level) continue;
    if (last_rise) period_ms.push_back(sonvel::sim::to_s(trig[i].t - *last_rise) * 1e3);
    last_rise = trig[i].t;
    if (i + 1 < trig.size()) trigger_us.push_back(sonvel::sim::to_us(trig[i + 1].t - trig[i].t));
  }
  const auto latency = sonvel::sim::stats_of(latency_us);
  const auto trigger = sonvel::sim::stats_of(trigger_us);
  const auto period = sonvel::sim::stats_of(period_ms);
  std::size_t reports = 0;
  for (std::size_t at = h.console_text().find("CM_4:"); at != std::string::npos;
       at = h.console_text().find("CM_4:", at + 1))
    ++reports;

  // --- table ---
  std::ostringstream t;
  t << "sonvel figures: " << options.elf << "\n";
  t << "  flash used            " << memory.flash << " of " << kFlashSize << " bytes ("
    << fixed(100.0 * memory.flash / kFlashSize, 2) << " %); image " << memory.flash_image
    << " bytes with alignment gaps\n";
  t << "  SRAM used             " << memory.sram << " of " << kSramSize << " bytes ("
    << fixed(100.0 * memory.sram / kSramSize, 2) << " %)\n";
  for (const auto& s : memory.sections) {
    char line[160];
    std::snprintf(line, sizeof line, "    %-12s %s %6u bytes  %s\n", s.name.c_str(), sonvel::sim::hex32(s.address).c_str(), s.size,
                  in_sram(s.address) ? (s.loaded() ? "SRAM, loaded from flash" : "SRAM") : "flash");
    t << line;
  }
  t << "  run                   " << fixed(options.seconds, 1) << " s simulated in " << fixed(wall_s, 1)
    << " s, system clock " << fixed(clock_hz / 1e6, 3) << " MHz, " << reports << " reports\n";
  t << "  stack high-water      " << stack_used << " of " << (stack.top - stack.bottom) << " bytes (lowest word "
    << sonvel::sim::hex32(lowest_used) << ")\n";
  for (const auto& f : handlers) {
    t << "  exception " << f.exception << " " << f.name << ": " << f.count << " runs, cycles min/median/max "
      << stats_text(f.cycles, 0, "") << "\n";
  }
  t << "  echo fall to timer read " << stats_text(latency, 3, "us") << " (min/median/max, " << latency_us.size()
    << " echoes; " << (latency ? fixed(latency->max * clock_hz / 1e6, 0) : std::string("-")) << " cycles at most)\n";
  t << "  trigger pulse         " << stats_text(trigger, 3, "us") << " (min/median/max)\n";
  t << "  cycle period          " << stats_text(period, 3, "ms") << " (min/median/max)\n";
  std::cout << t.str();

  // --- JSON ---
  using sonvel::sim::at_resolution;
  using sonvel::sim::Json;
  using sonvel::sim::stats_json;
  Json j;
  j["image"] = options.elf;
  j["flash_bytes"] = memory.flash;
  j["flash_image_bytes"] = memory.flash_image;
  j["flash_capacity_bytes"] = kFlashSize;
  j["ram_bytes"] = memory.sram;
  j["ram_capacity_bytes"] = kSramSize;
  Json sections = Json::array();
  for (const auto& s : memory.sections) {
    sections.push_back(Json{{"name", s.name},
                            {"address", s.address},
                            {"bytes", s.size},
                            {"region", in_sram(s.address) ? "sram" : "flash"}});
  }
  j["sections"] = std::move(sections);
  j["simulated_s"] = at_resolution(options.seconds, 3);
  j["wall_s"] = at_resolution(wall_s, 3);
  j["system_clock_hz"] = h.system_clock_hz();
  j["reports"] = reports;
  j["stack"] = Json{{"bottom", stack.bottom},
                    {"top", stack.top},
                    {"size_bytes", stack.top - stack.bottom},
                    {"high_water_bytes", stack_used}};
  Json handler_list = Json::array();
  for (const auto& f : handlers) {
    handler_list.push_back(Json{
        {"exception", f.exception}, {"handler", f.name}, {"runs", f.count}, {"cycles", stats_json(f.cycles, 0)}});
  }
  j["handlers"] = std::move(handler_list);
  j["echo_to_timer_read_us"] = stats_json(latency, 3);
  j["trigger_pulse_us"] = stats_json(trigger, 3);
  j["cycle_period_ms"] = stats_json(period, 3);
  std::ofstream out(options.out);
  if (!out) fail("cannot write " + options.out);
  out << sonvel::sim::json_text(j);
  if (!out) fail("cannot write " + options.out);
  return 0;
}
