#include "console_sink.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.hpp"
#include "signals.hpp"

namespace sonvel::cli {

ConsoleSink::ConsoleSink(const std::string& where) {
  if (where == "-") {
    fd_ = STDOUT_FILENO;
  } else if (where == "pty") {
    open_pty();
  } else {
    fd_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) throw UsageError("--console: cannot write '" + where + "': " + std::strerror(errno));
    own_ = true;
  }
}

ConsoleSink::~ConsoleSink() {
  flush();
  if (own_) ::close(fd_);
  if (slave_ >= 0) ::close(slave_);
}

void ConsoleSink::put(std::uint8_t byte) {
  buffer_.push_back(static_cast<char>(byte));
  mid_line_ = byte != '\n';
}

void ConsoleSink::end_line() {
  if (fd_ == STDOUT_FILENO && mid_line_ && ::isatty(fd_)) put('\n');
  flush();
}

void ConsoleSink::flush() {
  std::size_t done = 0;
  while (done < buffer_.size() && !closed_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    // A signal that ends the run must not leave it blocked on a full pipe.
    if (n < 0 && errno == EINTR && !stop_signal()) continue;
    if (n < 0 && errno == EPIPE) closed_ = true;
    // A pty reader that falls behind: its bytes are dropped, and counted,
    // rather than stalling the board.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) dropped_ += buffer_.size() - done;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void ConsoleSink::open_pty() {
  fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
    throw UsageError(std::string("--console pty: cannot open a pseudo-terminal: ") + std::strerror(errno));
  own_ = true;
  const char* path = ::ptsname(fd_);
  // Hold the slave open in raw mode so bytes pass unchanged and writes do not
  // fail before a terminal program attaches.
  slave_ = ::open(path, O_RDWR | O_NOCTTY);
  if (slave_ >= 0) {
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  std::fprintf(stderr, "sonvel-sim: console on %s\n", path);
}

}  // namespace sonvel::cli
