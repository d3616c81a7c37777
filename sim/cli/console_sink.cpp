#include "console_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.hpp"
#include "sonvel/sim/escape.hpp"
#include "signals.hpp"

namespace sonvel::cli {

ConsoleSink::ConsoleSink(std::string option, std::string what, const std::string& where)
    : Output(std::move(option), where), what_(std::move(what)) {}

void ConsoleSink::open() {
  const std::string& where = this->where();
  if (where == "-") {
    fd_ = STDOUT_FILENO;
  } else if (where == "pty") {
    open_pty("");
  } else if (where.rfind("pty:", 0) == 0) {
    if (where.size() == 4) throw UsageError(option() + " pty:LINK: the link's name is empty");
    open_pty(where.substr(4));
  } else {
    fd_ = open_output_file(option(), where);
    own_ = true;
  }
}

ConsoleSink::~ConsoleSink() {
  flush();
  if (own_) ::close(fd_);
  if (!link_.empty()) {
    // Only our own link goes; another run may have replaced it meanwhile.
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_path_ == std::string(target, static_cast<std::size_t>(n))) ::unlink(link_.c_str());
  }
}

void ConsoleSink::put(std::uint8_t byte) {
  buffer_.push_back(static_cast<char>(byte));
  ++sent_;
  mid_line_ = byte != '\n';
}

void ConsoleSink::end_line() {
  if (fd_ == STDOUT_FILENO && mid_line_ && ::isatty(fd_)) put('\n');
  flush();
}

bool ConsoleSink::is_terminal() const { return is_pty() || ::isatty(fd_) != 0; }
bool ConsoleSink::is_stdout() const { return fd_ == STDOUT_FILENO; }

bool ConsoleSink::reader_present() {
  if (!is_pty()) return true;
  // The master side hangs up while no process has the slave open.
  pollfd p{fd_, 0, 0};
  const bool present = ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
  if (present) reader_seen_ = true;
  return present;
}

void ConsoleSink::flush() {
  if (is_pty()) reader_present();
  std::size_t done = 0;
  while (done < buffer_.size() && !closed_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    // A signal that ends the run must not leave it blocked on a full pipe.
    if (n < 0 && errno == EINTR && !stop_signal()) continue;
    // A terminal that hung up (SIGHUP) answers EIO: its reader is gone, as a pipe's with EPIPE.
    const bool hung_up = n < 0 && errno == EIO && !is_pty() && stop_signal() == SIGHUP;
    if (n < 0 && (errno == EPIPE || hung_up)) closed_ = true;
    // A pty reader that falls behind: its bytes are dropped, and counted,
    // rather than stalling the board. Before any reader came, nobody lost them.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && reader_seen_) dropped_ += buffer_.size() - done;
    // Anything else (ENOSPC on a full disk) loses the output: the run ends on
    // it. A pty with no reader is not a failure.
    if (n < 0 && errno != EINTR && errno != EPIPE && errno != EAGAIN && errno != EWOULDBLOCK && !(is_pty() && errno == EIO) &&
        !hung_up)
      error_ = errno;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

std::string ConsoleSink::failure() const {
  if (error_ == 0) return {};
  return option() + ": cannot write " + sonvel::sim::in_quotes(where() == "-" ? "standard output" : where()) + ": " +
         std::strerror(error_);
}

std::string ConsoleSink::take_input(std::size_t max) {
  std::string input;
  if (!is_pty()) return input;
  input.resize(max);
  const ssize_t n = ::read(fd_, input.data(), max);  // the master is non-blocking
  input.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return input;
}

namespace {

// The pty a link points at is open: the link is another run's (or a
// terminal's), not one an earlier run left behind. A pty's device exists
// only while its master side is open.
bool points_at_live_pty(const std::string& link) {
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(n));
  struct stat st {};
  return path.rfind("/dev/pts/", 0) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

void ConsoleSink::make_link(const std::string& link) {
  const std::string shown = sonvel::sim::in_quotes(link);
  struct stat existing {};
  if (::lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) throw UsageError(option() + " pty:LINK: " + shown + " exists and is not a symbolic link");
    if (points_at_live_pty(link))
      throw UsageError(option() + " pty:LINK: " + shown + " points at a pty that is open (another run's?): "
                       "give another name, or end that run");
  }
  // A new link under a temporary name of our own, renamed over the old one: a
  // reader never finds the name missing or pointing at a dead pty of an
  // earlier run. symlink() never replaces a name, so whatever has the
  // temporary name already is left alone and another is tried.
  const std::string stem = link + ".new-" + std::to_string(::getpid());
  std::string temporary = stem;
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt > 0) temporary = stem + "-" + std::to_string(attempt);
    if (::symlink(slave_path_.c_str(), temporary.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 16)
      throw UsageError(option() + " pty:LINK: cannot make the link " + shown + ": " + std::strerror(errno));
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());  // ours: made just now
    throw UsageError(option() + " pty:LINK: cannot make the link " + shown + ": " + why);
  }
  link_ = link;
}

void ConsoleSink::open_pty(const std::string& link) {
  fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
    throw UsageError(option() + " pty: cannot open a pseudo-terminal: " + std::strerror(errno));
  own_ = true;
  slave_path_ = ::ptsname(fd_);
  // Raw mode, so that bytes pass unchanged to a reader that sets nothing
  // itself. The pty keeps it after the slave closes; the slave is closed so
  // that the master shows whether a reader has it open (no hang-up).
  const int slave = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetspeed(&t, B9600);
      ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (!link.empty()) make_link(link);
  std::fprintf(stderr, "sonvel-sim: %s on %s\n", what_.c_str(), slave_path_.c_str());
  if (!link_.empty())
    std::fprintf(stderr, "sonvel-sim: %s link %s -> %s\n", what_.c_str(), sonvel::sim::escaped(link_).c_str(),
                 slave_path_.c_str());
}

}  // namespace sonvel::cli
