#pragma once
// Reading what comes from outside the simulator without trusting it: files
// only when they are regular and not too large, and any text echoed in a
// message escaped so that the message stays on one line.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sonvel/sim/escape.hpp"

namespace sonvel::sim {

// A file that cannot be read, is no regular file, or is larger than allowed.
// what() names the file (escaped) and the problem, in one line.
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of a regular file of at most `max_bytes`. `noun` says what the file
// is for ("firmware image", "scene file") in messages. A FIFO or a device is
// refused without blocking: the file is opened non-blocking and checked with
// fstat before any byte is read.
std::vector<std::uint8_t> read_regular_file(const std::string& path, std::size_t max_bytes, std::string_view noun);

// A regular file of at most `max_bytes`, checked as read_regular_file() checks
// it, kept open for reads at any offset: for a reader that needs only parts
// of a large file.
class RegularFile {
 public:
  RegularFile(const std::string& path, std::size_t max_bytes, std::string_view noun);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  std::size_t size() const { return size_; }  // as it was when opened
  // `count` bytes from `offset`, which lie within size(); throws
  // InputFileError when the file is shorter now or cannot be read.
  void read_at(std::size_t offset, std::size_t count, std::uint8_t* out) const;

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string name_;  // escaped, for messages
  std::string noun_;
};

// The air temperatures the simulated board takes, in degrees Celsius: the
// chip's industrial operating range. Anything else (1e308, nan) throws
// std::invalid_argument saying so.
inline constexpr double kMinTemperatureC = -40.0, kMaxTemperatureC = 85.0;
double checked_temperature_c(double celsius);
// A temperature as text ("20", "-10.5"), checked as above; throws
// std::invalid_argument saying what is wrong with it, the text escaped.
double parse_temperature_c(std::string_view text);

}  // namespace sonvel::sim
