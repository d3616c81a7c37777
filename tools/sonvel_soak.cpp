// sonvel-soak: one long run of the shipped image with every output on, the
// check that a day of simulated time changes nothing but the clock.
//   sonvel-soak --sim SONVEL_SIM --work DIR [--hours H] FIRMWARE.elf
// It runs sonvel-sim for H hours (default 24) of simulated time through a
// scene that moves the target every ten minutes, with --report, --vcd,
// --console, --wave and --trace-mmio (the register trace goes through a FIFO
// and is counted, not kept: a day of it is some 13 GB), samples the
// simulator's resident memory as it runs, and checks:
//   - the run ends by time (exit 0) after exactly H hours;
//   - the number of reports is the one the firmware's timing gives: the first
//     at 4.56 s (4.5 s of LED, then one 50 ms interval), then one per 110.055 ms
//     (the 50 ms interval, the 60 ms SysCtlDelay(1000000) at 50 MHz and the
//     loop's 55 us of code), counted in the report and on the console alike;
//   - the rate is the same at the end as at the start (first and last 1,000 cycles);
//   - memory is flat: resident memory at nine tenths of the run within 8 MiB
//     of its value at a tenth, beside the list of reports that --report
//     prints at the end (16 bytes a report); the peak while the outputs are
//     written at the end is shown beside it;
//   - the report is JSON with every field, and sigrok-cli decodes the last
//     seconds of the VCD's TX line into the console's last report.
// Not a test: it takes minutes. `make soak` runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kFirstReportS = 4.56;
constexpr double kCycleS = 0.110055;
constexpr double kCycleToleranceS = 0.000002;  // the period is known to 2 us a cycle
constexpr long kFlatMemoryBytes = 8L << 20;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

// Reads the whole VCD (our own format: a header, "$dumpvars", then "#t" and
// "0x"/"1x" lines) and writes its last part, from `from_us` on, as a VCD of its
// own with the levels at that moment as its initial values and times counted
// from there, small enough for sigrok-cli to decode.
struct VcdTail {
  std::size_t signals = 0;
  std::uint64_t changes = 0;
  std::string problem;  // empty when the file reads through
};

VcdTail vcd_tail(const std::string& path, const std::string& out_path, std::uint64_t from_us) {
  VcdTail result;
  std::ifstream in(path);
  std::ofstream out(out_path, std::ios::trunc);
  std::string header, line;
  std::map<std::string, char> level;
  while (std::getline(in, line)) {
    header += line + "\n";
    if (line.rfind("$var ", 0) == 0) {
      std::istringstream words(line);
      std::string var, kind, width, id;
      words >> var >> kind >> width >> id;
      level[id] = '0';
    }
    if (line == "$enddefinitions $end") break;
  }
  result.signals = level.size();
  if (level.empty()) {
    result.problem = "no signals declared";
    return result;
  }
  out << header;
  std::uint64_t now = 0;
  bool started = false;
  auto start_tail = [&] {
    out << "#0\n$dumpvars\n";
    for (const auto& [id, value] : level) out << value << id << "\n";
    out << "$end\n";
    started = true;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line == "$dumpvars" || line == "$end") continue;
    if (line[0] == '#') {
      const std::uint64_t t = std::stoull(line.substr(1));
      if (t < now) {
        result.problem = "time goes back at " + line;
        return result;
      }
      now = t;
      if (!started && now >= from_us) start_tail();
      if (started) out << "#" << now - from_us << "\n";
      continue;
    }
    const std::string id = line.substr(1);
    if ((line[0] != '0' && line[0] != '1') || level.count(id) == 0) {
      result.problem = "not a change of a declared signal: " + line;
      return result;
    }
    level[id] = line[0];
    ++result.changes;
    if (started) out << line << "\n";
  }
  if (!started) result.problem = "ends before " + std::to_string(from_us) + " us";
  return result;
}

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim, work, elf;
  double hours = 24;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) sim = argv[++i];
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--hours" && i + 1 < argc) hours = std::stod(argv[++i]);
    else elf = a;
  }
  if (sim.empty() || work.empty() || elf.empty() || !(hours > 0.01 && hours <= 48)) {
    std::fprintf(stderr, "usage: sonvel-soak --sim SONVEL_SIM --work DIR [--hours H, at most 48] FIRMWARE.elf\n");
    return 2;
  }
  std::filesystem::create_directories(work);
  const double seconds = hours * 3600;
  const std::string scene = work + "/day.scene", report = work + "/report.json", vcd = work + "/run.vcd",
                    console = work + "/console.txt", wave = work + "/wave.svg", trace = work + "/trace.fifo";

  // The target moves every ten minutes through near, far, out of range and
  // silent, and is back at 35 cm for the last ten minutes: the printed line
  // (and so the loop's own time) is the same at the end as at the start.
  {
    std::ofstream out(scene);
    const char* targets[] = {"35cm", "1m", "none", "14in", "2m", "silent", "20cm", "150cm"};
    const long entries = static_cast<long>(std::ceil(seconds / 600));
    for (long k = 0; k < entries; ++k) out << k * 600 << "s:" << (k == entries - 1 ? "35cm" : targets[k % 8]) << "\n";
  }
  std::filesystem::remove(trace);
  if (::mkfifo(trace.c_str(), 0600) != 0) {
    std::perror("sonvel-soak: mkfifo");
    return 2;
  }

  char time_arg[32];
  std::snprintf(time_arg, sizeof time_arg, "%.0f", seconds);
  std::vector<std::string> args{sim,          "--fast",    "--time",  time_arg, "--scene", scene, "--report",
                                report,       "--vcd",     vcd,       "--console", console, "--wave", wave,
                                "--trace-mmio", trace,     elf};
  std::vector<char*> argv_sim;
  for (std::string& a : args) argv_sim.push_back(a.data());
  argv_sim.push_back(nullptr);
  const std::string err_path = work + "/stderr.txt";
  const auto wall_start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv_sim[0], argv_sim.data());
    ::_exit(127);
  }

  // The trace: counted as it comes, its last line kept.
  std::atomic<unsigned long long> trace_lines{0};
  std::string last_trace_line;
  std::thread reader([&] {
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
      ++trace_lines;
      last_trace_line = line;
    }
  });

  // Resident memory, sampled every 200 ms of wall time: (fraction of the run, bytes).
  std::vector<std::pair<double, long>> samples;
  int raw = 0;
  rusage usage{};
  const double expected_wall_guess = 0;  // unknown: the fraction comes from the report's clock
  (void)expected_wall_guess;
  while (::wait4(pid, &raw, WNOHANG, &usage) == 0) {
    const long rss = resident_bytes(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (rss > 0) samples.emplace_back(wall, rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  reader.join();
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const std::string err = slurp(err_path);
  std::printf("sonvel-soak: %.0f s simulated in %.1f s of wall time; peak resident memory %ld MiB\n", seconds, wall_s,
              usage.ru_maxrss / 1024);
  std::printf("sonvel-sim said: %s", err.c_str());

  check(WIFEXITED(raw) && WEXITSTATUS(raw) == 0, "the run ends with exit 0");
  check(err.find("stopped: time\n") != std::string::npos, "the run ends by time");

  // The report.
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(slurp(report));
  } catch (const std::exception& e) {
    check(false, std::string("the report is JSON: ") + e.what());
    return 1;
  }
  for (const char* key : {"banner_s", "led_on_s", "led_off_s", "reports", "cycle_s", "trigger_high_us", "simulated_s",
                          "stopped"})
    check(json.contains(key), std::string("the report has ") + key);
  check(json.value("simulated_s", 0.0) == seconds, "the report's simulated time is " + std::string(time_arg) + " s");

  const double first = json["reports"].empty() ? 0 : json["reports"].front()["t_s"].get<double>();
  const long expected = static_cast<long>(std::floor((seconds - kFirstReportS) / kCycleS)) + 1;
  const long tolerance = static_cast<long>(std::ceil(expected * kCycleToleranceS / kCycleS)) + 1;
  const long reports = static_cast<long>(json["reports"].size());
  check(std::labs(reports - expected) <= tolerance, "reports: " + std::to_string(reports) + ", expected " +
                                                         std::to_string(expected) + " +- " + std::to_string(tolerance));
  check(std::fabs(first - kFirstReportS) < 0.002, "the first report at " + std::to_string(first) + " s");
  const std::string text = slurp(console);
  long lines = 0;
  for (std::size_t at = text.find(" CM_4: "); at != std::string::npos; at = text.find(" CM_4: ", at + 1)) ++lines;
  check(lines == reports, "console lines: " + std::to_string(lines) + ", as many as reports");

  // The rate at the start and at the end.
  if (reports > 2001) {
    auto t = [&](long i) { return json["reports"][static_cast<std::size_t>(i)]["t_s"].get<double>(); };
    const double start = (t(1000) - t(0)) / 1000, end = (t(reports - 1) - t(reports - 1001)) / 1000;
    char line[160];
    std::snprintf(line, sizeof line, "cycle period %.6f ms over the first 1000 cycles, %.6f ms over the last 1000",
                  start * 1e3, end * 1e3);
    check(std::fabs(start - end) < 1e-6 && std::fabs(start - kCycleS) < kCycleToleranceS, line);
  }
  const auto& cycle = json["cycle_s"];
  check(cycle["min"].get<double>() > 0.1100 && cycle["max"].get<double>() < 0.1101,
        "every cycle between 110.0 and 110.1 ms (min " + cycle["min"].dump() + ", max " + cycle["max"].dump() + ")");

  // Memory while the board runs: from a tenth to nine tenths of the run (the
  // end is the writing of the outputs, whose peak is shown apart).
  if (samples.size() >= 10) {
    const long early = samples[samples.size() / 10].second, late = samples[samples.size() * 9 / 10].second;
    // The one thing that must grow: the list of reports the JSON prints at
    // the end, 16 bytes a report, up to twice that in a vector's spare room.
    const long report_list = 2 * 16 * reports;
    check(late - early < kFlatMemoryBytes + report_list, "resident memory " + std::to_string(early >> 20) + " MiB at a tenth of the run, " +
                                               std::to_string(late >> 20) + " MiB at nine tenths, " +
                                               std::to_string(samples.back().second >> 20) +
                                               " MiB while the outputs are written");
  } else {
    check(false, "too few memory samples (the run was too short to tell)");
  }

  // The trace and the waveform.
  check(trace_lines > 0, "register trace: " + std::to_string(trace_lines.load()) + " lines, the last " + last_trace_line);
  const std::size_t last_at = text.rfind(" CM_4: ");
  const std::string last_line = last_at == std::string::npos ? "" : text.substr(last_at, text.find('\r', last_at) - last_at);
  const VcdTail tail = vcd_tail(vcd, work + "/tail.vcd", static_cast<std::uint64_t>((seconds - 2) * 1e6));
  check(tail.problem.empty(), "the VCD reads through: " + std::to_string(tail.changes) + " changes of " +
                                  std::to_string(tail.signals) + " signals, in time order" +
                                  (tail.problem.empty() ? "" : ": " + tail.problem));
  const std::string decoded = command_output("sigrok-cli -i '" + work + "/tail.vcd'" +
                                             " -P uart:rx=PB1_uart1_tx:baudrate=9600 -A uart=rx-data 2>&1");
  std::string bytes;
  std::istringstream decoded_lines(decoded);
  for (std::string l; std::getline(decoded_lines, l);) {
    const auto colon = l.rfind(": ");
    if (colon != std::string::npos && l.rfind("uart", 0) == 0)
      bytes.push_back(static_cast<char>(std::stoi(l.substr(colon + 2), nullptr, 16)));
  }
  check(!last_line.empty() && bytes.find(last_line + "\r\n") != std::string::npos,
        "sigrok-cli decodes the VCD's last 2 s of TX into the console's last report '" + last_line + "'");
  check(slurp(wave).find("</svg>") != std::string::npos, "the wave picture is complete");

  std::filesystem::remove(trace);
  std::printf("sonvel-soak: %s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
