#include "outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "options.hpp"
#include "signals.hpp"
#include "sonvel/sim/escape.hpp"

namespace sonvel::cli {
namespace {

using sonvel::sim::in_quotes;

// What makes two places one: the file itself when it is there, its path's
// absolute form in any case. Nothing for a fresh pty or a device.
struct Identity {
  std::optional<std::pair<dev_t, ino_t>> file;
  std::string path;
};

std::optional<Identity> identity_of(const std::string& where) {
  if (where == "-") return Identity{std::nullopt, "standard output"};
  if (where == "pty") return std::nullopt;
  const bool link = where.rfind("pty:", 0) == 0;
  const std::string path = link ? where.substr(4) : where;
  if (path.empty()) return std::nullopt;
  Identity id;
  struct stat st {};
  // A pty's link is its name (it points at a device of its own).
  if (!link && ::stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    id.file = std::pair{st.st_dev, st.st_ino};
  }
  std::error_code error;
  id.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).string();
  if (error) id.path = path;
  return id;
}

bool same(const Identity& a, const Identity& b) { return (a.file && b.file && *a.file == *b.file) || a.path == b.path; }

// Where a FIFO has no reader yet, it is opened again until one comes.
int open_fifo(const std::string& option, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFifoReaderWaitSeconds);
  bool told = false;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Blocking from here on: a reader slower than the board holds it back.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) throw UsageError(option + ": cannot write " + in_quotes(path) + ": " + std::strerror(errno));
    if (stop_signal())
      throw OutputError(option + ": no reader came on the FIFO " + in_quotes(path) + " before the run was " +
                        stop_reason());
    if (std::chrono::steady_clock::now() > until)
      throw OutputError(option + ": no reader opened the FIFO " + in_quotes(path) + " in " +
                        std::to_string(kFifoReaderWaitSeconds) + " s: start its reader first");
    if (!told) {
      std::fprintf(stderr, "sonvel-sim: waiting for a reader on the FIFO %s (%s)\n", in_quotes(path).c_str(),
                   option.c_str());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

void check_apart(const std::vector<Place>& inputs, const std::vector<Place>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<Identity> out = identity_of(outputs[i].where);
    if (!out) continue;
    for (const Place& in : inputs) {
      if (in.where.empty() || in.where == "-") continue;
      const std::optional<Identity> input = identity_of(in.where);
      if (input && same(*out, *input))
        throw UsageError(outputs[i].option + " would overwrite " + in.option + " " + in_quotes(in.where) +
                         ": give the output another name");
    }
    for (std::size_t j = 0; j < i; ++j) {
      const std::optional<Identity> other = identity_of(outputs[j].where);
      if (other && same(*out, *other))
        throw UsageError(outputs[j].option + " and " + outputs[i].option + " both to " + in_quotes(outputs[i].where) +
                         ": give each its own place");
    }
  }
}

int open_output_file(const std::string& option, const std::string& path) {
  if (is_fifo(path)) return open_fifo(option, path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) throw UsageError(option + ": cannot write " + in_quotes(path) + ": " + std::strerror(errno));
  return fd;
}

void open_all(const std::vector<Output*>& outputs) {
  for (Output* o : outputs)
    if (is_fifo(o->where())) o->open();
  for (Output* o : outputs)
    if (!is_fifo(o->where())) o->open();
}

FileOutput::~FileOutput() {
  if (stream_) stream_->flush();
  stream_.reset();
  // Whichever took the descriptor closes it; an output never written closes it here.
  if (!buffer_ && file_ == nullptr && fd_ >= 0) ::close(fd_);
  buffer_.reset();
  if (file_ != nullptr) std::fclose(file_);
}

void FileOutput::open() { fd_ = open_output_file(option(), where()); }

std::FILE* FileOutput::file() {
  if (file_ == nullptr) file_ = ::fdopen(fd_, "w");
  return file_;
}

std::ostream& FileOutput::stream() {
  if (!stream_) {
    buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd_, std::ios::out | std::ios::binary, 1 << 16);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
  }
  return *stream_;
}

void FileOutput::flush() {
  if (file_ != nullptr) std::fflush(file_);
  if (stream_) stream_->flush();
}

std::string FileOutput::failure() const {
  const bool failed = (file_ != nullptr && std::ferror(file_)) || (stream_ && !*stream_);
  if (!failed) return {};
  return option() + ": cannot write " + in_quotes(where()) + ": " + std::strerror(errno != 0 ? errno : EIO);
}

}  // namespace sonvel::cli
