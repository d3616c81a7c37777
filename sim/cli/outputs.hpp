#pragma once
// What a run writes, each output behind one small interface: made before the
// run (nothing opened yet), checked against every input and every other
// output, opened, written as the board runs, flushed between slices and at a
// debugger's halt, finished when the run ends; failure() says whether a
// write was lost.
#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvel/sim/time.hpp"

namespace sonvel::cli {

// An output that cannot be opened or written: exit status 4.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A place a run reads or writes, named as the options name it.
struct Place {
  std::string option;  // "--report", or for an input what it is: "the firmware image"
  std::string where;   // a path, "-" (standard output), "pty" or "pty:LINK"
};

// Refuses, with a UsageError, an output that is an input or another output:
// the same file by device and inode, or by its path's absolute form for one
// not there yet; standard output ("-") twice, and a pty link's name like a
// file. Devices (/dev/null) are anybody's to share.
void check_apart(const std::vector<Place>& inputs, const std::vector<Place>& outputs);

class Output {
 public:
  Output(std::string option, std::string where) : option_(std::move(option)), where_(std::move(where)) {}
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string& option() const { return option_; }
  const std::string& where() const { return where_; }

  // Creates or truncates it. Throws UsageError, or OutputError when a FIFO
  // found no reader.
  virtual void open() = 0;
  // What is buffered goes out: between run slices, at a debugger's halt.
  virtual void flush() {}
  // The run ended at `now`: the last of it is written.
  virtual void finish(sonvel::sim::Picos now) { (void)now; }
  // The message for a write that failed, "" while every write went through.
  virtual std::string failure() const = 0;

 private:
  std::string option_, where_;
};

// Opens `path` to write (created, or truncated). A FIFO is opened once a
// reader has it open: the wait is told on stderr, and ends with OutputError
// after kFifoReaderWait or at a stop signal. Throws UsageError for a path
// that cannot be written.
inline constexpr int kFifoReaderWaitSeconds = 10;
int open_output_file(const std::string& option, const std::string& path);

// Opens FIFOs first, so that a reader that never comes leaves every file as it was.
void open_all(const std::vector<Output*>& outputs);

// An output written to a file: through a stdio stream or a C++ stream,
// whichever its writer takes (one of the two).
class FileOutput : public Output {
 public:
  using Output::Output;
  ~FileOutput() override;
  void open() override;
  void flush() override;
  std::string failure() const override;

 protected:
  std::FILE* file();
  std::ostream& stream();

 private:
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace sonvel::cli
