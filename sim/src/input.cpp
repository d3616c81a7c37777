#include "sonvel/sim/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sonvel::sim {
namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

InputFileError too_large(const std::string& name, std::size_t max_bytes, std::string_view noun) {
  return InputFileError(name + ": larger than the " + size_text(max_bytes) + " a " + std::string(noun) + " may have");
}

// The file open for reading, once it is known to be a regular file of at most
// `max_bytes`; its size as fstat gives it.
Descriptor open_regular_file(const std::string& path, std::size_t max_bytes, std::string_view noun, std::size_t& size) {
  const std::string name = escaped(path);
  // Non-blocking, so that a FIFO with no writer cannot hold the open; the mode
  // is checked before anything is read.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    throw InputFileError(name + ": cannot open the " + std::string(noun) + " (" + std::strerror(errno) + ")");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw InputFileError(name + ": cannot read the " + std::string(noun) + " (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw InputFileError(name + ": " + kind_of(st.st_mode) + ", not a " + std::string(noun));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large(name, max_bytes, noun);
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

}  // namespace

std::vector<std::uint8_t> read_regular_file(const std::string& path, std::size_t max_bytes, std::string_view noun) {
  const std::string name = escaped(path);
  std::size_t size = 0;
  const Descriptor fd = open_regular_file(path, max_bytes, noun, size);
  // One byte more than fstat says, so that the read that finds the end needs
  // no second buffer.
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t done = 0;
  for (;;) {
    // The file may have grown since fstat: read one byte past the limit to see it.
    if (done == bytes.size()) {
      if (bytes.size() > max_bytes) throw too_large(name, max_bytes, noun);
      bytes.resize(std::min(max_bytes + 1, bytes.size() + 4096));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw InputFileError(name + ": cannot read the " + std::string(noun) + " (" + std::strerror(errno) + ")");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes) throw too_large(name, max_bytes, noun);
  bytes.resize(done);
  return bytes;
}

RegularFile::RegularFile(const std::string& path, std::size_t max_bytes, std::string_view noun)
    : name_(escaped(path)), noun_(noun) {
  Descriptor fd = open_regular_file(path, max_bytes, noun, size_);
  fd_ = fd.release();
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RegularFile::read_at(std::size_t offset, std::size_t count, std::uint8_t* out) const {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputFileError(name_ + ": cannot read the " + noun_ + " (" + std::strerror(errno) + ")");
    if (n == 0) throw InputFileError(name_ + ": the " + noun_ + " became shorter while it was read");
    done += static_cast<std::size_t>(n);
  }
}

double parse_temperature_c(std::string_view text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
    throw std::invalid_argument(in_quotes(text) + " is not a number of degrees Celsius");
  if (value < -273.15) throw std::invalid_argument(escaped(text) + " is below absolute zero");
  return checked_temperature_c(value);
}

double checked_temperature_c(double celsius) {
  if (!(celsius >= kMinTemperatureC && celsius <= kMaxTemperatureC)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", celsius);
    throw std::invalid_argument(std::string(text) + " degrees C is outside -40 to 85 degrees C, the range the board works in");
  }
  return celsius;
}

}  // namespace sonvel::sim
