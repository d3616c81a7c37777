#include "line_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "options.hpp"
#include "signals.hpp"
#include "sonvel/sim/controls.hpp"
#include "sonvel/sim/escape.hpp"

namespace sonvel::cli {

using sonvel::sim::ControlError;
using sonvel::sim::in_quotes;

LineSource::LineSource(const std::string& where) {
  if (where == "-") {
    fd_ = STDIN_FILENO;
    struct stat st {};
    live_ = ::fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd_) != 0);
    return;
  }
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0)
    throw UsageError("--control: cannot read " + in_quotes(where) + ": " + std::strerror(errno));
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode))
    throw UsageError("--control: " + in_quotes(where) + " is neither a FIFO (mkfifo) nor a file");
  // A FIFO opened for reading alone would wait for a writer; non-blocking it
  // does not, and our own writer keeps it from ending when a script closes it.
  fd_ = ::open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw UsageError("--control: cannot read " + in_quotes(where) + ": " + std::strerror(errno));
  own_ = true;
  live_ = S_ISFIFO(st.st_mode);
  if (live_) keep_open_ = ::open(where.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

LineSource::~LineSource() {
  if (own_) ::close(fd_);
  if (keep_open_ >= 0) ::close(keep_open_);
}

bool LineSource::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  unread_.assign(buffer, static_cast<std::size_t>(n));
  unread_at_ = 0;
  return true;
}

void LineSource::poll(const std::function<void(const std::string&, std::size_t)>& take,
                      const std::function<bool()>& room) {
  std::size_t budget = kMaxPollBytes;
  while (room() && !stop_signal()) {
    if (unread_at_ == unread_.size()) {
      if (ended_ || budget == 0) return;
      if (!fill()) {
        if (ended_ && !partial_.empty()) {
          take(partial_, ++number_);
          partial_.clear();
        }
        return;
      }
      budget -= std::min(budget, unread_.size());
    }
    const char c = unread_[unread_at_++];
    if (c == '\n') {
      take(partial_, ++number_);
      partial_.clear();
    } else if (partial_.size() >= kMaxLine) {
      throw ControlError("--control line " + std::to_string(number_ + 1) + ": longer than " +
                         std::to_string(kMaxLine) + " bytes");
    } else {
      partial_.push_back(c);
    }
  }
}

}  // namespace sonvel::cli
