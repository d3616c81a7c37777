#pragma once
// Control lines from a FIFO, a file or standard input ("-"), read without
// blocking the run. A FIFO stays open for one writer after another.
//
// Reading is bounded twice over, so that a writer that floods the board can
// neither stall its simulated time nor grow its memory: each poll reads at
// most kMaxPollBytes, and none while the taker has no room (the bytes stay in
// the pipe, and its writer waits, as it would for a slow reader).
#include <cstddef>
#include <functional>
#include <string>

namespace sonvel::cli {

class LineSource {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxPollBytes = 64 * 1024;

  explicit LineSource(const std::string& where);  // throws UsageError
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Feeds complete lines that have arrived to `take`, with their numbers,
  // while `room` says another may come and no stop signal came. Throws
  // ControlError for a line longer than kMaxLine.
  void poll(const std::function<void(const std::string& line, std::size_t number)>& take,
            const std::function<bool()>& room);
  bool ended() const { return ended_; }
  // A person (or a script in wall time) writes it: a FIFO, a pipe or a
  // terminal, not a file that is there whole.
  bool live() const { return live_; }

 private:
  bool fill();  // reads one chunk into unread_; false when nothing came

  int fd_ = -1;
  int keep_open_ = -1;  // our own writer on a FIFO, so that it never reads as ended
  bool own_ = false;
  bool ended_ = false;
  bool live_ = false;
  std::string unread_;  // read from the source, not yet split into lines
  std::size_t unread_at_ = 0;
  std::string partial_;
  std::size_t number_ = 0;
};

}  // namespace sonvel::cli
