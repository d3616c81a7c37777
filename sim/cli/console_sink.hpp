#pragma once
// Where the console bytes go: a file, standard output or a pseudo-terminal.
// Bytes are buffered per run slice and written by flush(); a reader that
// cannot keep up (a pty nobody reads) loses bytes, which are counted, rather
// than stalling the board.
#include <cstdint>
#include <string>

namespace sonvel::cli {

class ConsoleSink {
 public:
  // "-" standard output, "pty" a new pseudo-terminal (its path goes to stderr),
  // anything else a file to create. Throws UsageError when it cannot be opened.
  explicit ConsoleSink(const std::string& where);
  ~ConsoleSink();
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  void put(std::uint8_t byte);
  // On a terminal the summary must not run on from a line the firmware left
  // half-sent when the run stopped.
  void end_line();
  void flush();

  std::uint64_t dropped() const { return dropped_; }
  // The reader of the console (a pipe) has gone: no byte can reach it any more.
  bool closed() const { return closed_; }

 private:
  void open_pty();

  int fd_ = -1;
  int slave_ = -1;
  bool own_ = false;
  bool mid_line_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::string buffer_;
};

}  // namespace sonvel::cli
