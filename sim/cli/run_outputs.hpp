#pragma once
// The run's file outputs, each an Output: the waveform (--vcd), the MMIO
// trace (--trace-mmio), the picture (--wave), the console's log
// (--console-log), and the two written from the run's result at its end, the
// JSON report (--report) and the JUnit result (--junit).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "outputs.hpp"
#include "sonvel/sim/firmware/report.hpp"
#include "sonvel/sim/firmware/wave.hpp"
#include "sonvel/sim/mmio_trace.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/vcd.hpp"

namespace sonvel::sim {
class Board;
}

namespace sonvel::cli {

// The board's probes (PB4, PB5, PF1, PB1, PF2, PF3), 1 us resolution.
class VcdOutput : public FileOutput {
 public:
  VcdOutput(const std::string& path, sonvel::sim::Board& board) : FileOutput("--vcd", path), board_(board) {}
  void open() override;
  void finish(sonvel::sim::Picos now) override;

 private:
  sonvel::sim::Board& board_;
  std::unique_ptr<sonvel::sim::VcdWriter> vcd_;
};

class TraceOutput : public FileOutput {
 public:
  // `only`: --trace-filter's names, checked now (UsageError).
  TraceOutput(const std::string& path, sonvel::sim::Board& board, const std::vector<std::string>& only);
  void open() override;

 private:
  sonvel::sim::Board& board_;
  std::vector<const sonvel::sim::Peripheral*> only_;
  std::unique_ptr<sonvel::sim::MmioTrace> trace_;
};

// Records from its making, draws when the run ends.
class WaveOutput : public FileOutput {
 public:
  WaveOutput(const std::string& path, const sonvel::sim::Scene& scene, sonvel::sim::Board& board);
  void finish(sonvel::sim::Picos now) override;
  sonvel::sim::WaveRecorder& recorder() { return recorder_; }

 private:
  sonvel::sim::WaveRecorder recorder_;
};

// The console's bytes as they came, beside wherever --console sends them.
class ConsoleLogOutput : public FileOutput {
 public:
  explicit ConsoleLogOutput(const std::string& path) : FileOutput("--console-log", path) {}
  void put(std::uint8_t byte) { std::fputc(byte, file()); }
};

// The whole board (--save-state), written once: at --save-at, or when the
// run ends if it has not been by then.
class SnapshotOutput : public FileOutput {
 public:
  explicit SnapshotOutput(const std::string& path) : FileOutput("--save-state", path) {}
  void save(const sonvel::sim::Board& board);
  bool saved() const { return saved_; }
  void finish(sonvel::sim::Picos now) override;
  std::string failure() const override { return error_.empty() ? FileOutput::failure() : error_; }
  // Set before the run ends: the board to save then, if nothing was saved.
  void at_end(const sonvel::sim::Board& board) { board_ = &board; }

 private:
  const sonvel::sim::Board* board_ = nullptr;
  bool saved_ = false;
  std::string error_;
};

class ReportOutput : public FileOutput {
 public:
  ReportOutput(const std::string& path, const sonvel::sim::RunReport& report) : FileOutput("--report", path), report_(report) {}
  void finish(sonvel::sim::Picos now) override;
  std::string failure() const override;

 private:
  const sonvel::sim::RunReport& report_;
  std::string error_;
};

// What a CI system shows of the run: one test case, passed or failed.
struct Verdict {
  std::string name;     // the scenario's name or file, or "console expectations"
  std::string failure;  // "" when it passed
  std::string stopped;  // how the run ended
  double simulated_s = 0.0;
};

class JunitOutput : public FileOutput {
 public:
  explicit JunitOutput(const std::string& path) : FileOutput("--junit", path) {}
  void set(Verdict verdict) { verdict_ = std::move(verdict); }
  void finish(sonvel::sim::Picos now) override;

 private:
  Verdict verdict_;
};

}  // namespace sonvel::cli
