#pragma once
// Where a UART's bytes go: a file, standard output or a pseudo-terminal.
// Bytes are buffered per run slice and written by flush(). On a pty, a reader
// that cannot keep up loses bytes, which are counted, rather than stalling the
// board; bytes sent before any reader has opened the pty are not counted as
// lost (they wait in the pty for the first reader, as far as it holds them).
#include <cstdint>
#include <string>

#include "outputs.hpp"

namespace sonvel::cli {

class ConsoleSink : public Output {
 public:
  // `option` names it in messages ("--console", "--uart0"); `what` is the
  // name it is shown under ("console", "uart0"). `where`: "-" standard
  // output, "pty" a new pseudo-terminal (its path goes to stderr), "pty:LINK"
  // the same with a symbolic link LINK to it (replaced if it is a link
  // an earlier run left, refused while the pty it points at is open; removed
  // at the end), anything else a file to create. Throws
  // UsageError when it cannot be opened (by open()).
  ConsoleSink(std::string option, std::string what, const std::string& where);
  ~ConsoleSink() override;
  void open() override;

  void put(std::uint8_t byte);
  // On a terminal the summary must not run on from a line the firmware left
  // half-sent when the run stopped.
  void end_line();
  void finish(sonvel::sim::Picos) override { end_line(); }
  void flush() override;
  // Up to `max` bytes of what a terminal program on the pty typed (nothing
  // for a file or standard output); the rest stays in the pty.
  std::string take_input(std::size_t max);

  bool is_pty() const { return !slave_path_.empty(); }
  // A person watches it as it comes: a pty, or standard output or a file that is a terminal.
  bool is_terminal() const;
  bool is_stdout() const;
  // A terminal program has the pty open now (polls it; true for other sinks).
  bool reader_present();
  // Some reader has had the pty open at some point of the run.
  bool reader_seen() const { return reader_seen_; }
  const std::string& pty_path() const { return slave_path_; }
  const std::string& what() const { return what_; }

  std::uint64_t dropped() const { return dropped_; }
  // Bytes put so far (a terminal's status line is drawn again after each write).
  std::uint64_t sent() const { return sent_; }
  // The reader of the console (a pipe) has gone: no byte can reach it any more.
  bool closed() const { return closed_; }
  // A write failed for another reason (a full disk: ENOSPC): the message for
  // it, empty while every write went through.
  std::string failure() const override;

 private:
  void open_pty(const std::string& link);
  void make_link(const std::string& link);

  std::string what_;
  int fd_ = -1;
  bool own_ = false;
  bool mid_line_ = false;
  bool closed_ = false;
  bool reader_seen_ = false;
  int error_ = 0;  // errno of a failed write
  std::uint64_t dropped_ = 0;
  std::uint64_t sent_ = 0;
  std::string buffer_;
  std::string slave_path_;
  std::string link_;
};

}  // namespace sonvel::cli
