#include "controls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "options.hpp"
#include "sonvel/sim/escape.hpp"
#include "sonvel/sim/board.hpp"

namespace sonvel::cli {

using namespace sonvel::sim;

std::string fault_name(SensorFault fault) {
  switch (fault) {
    case SensorFault::None: return "none";
    case SensorFault::BleedThrough: return "bleed-through";
    case SensorFault::Silent: return "silent";
    case SensorFault::StuckHigh: return "stuck-high";
    case SensorFault::LateStart: return "late-start";
    case SensorFault::Glitch: return "glitch";
  }
  return "none";
}

Controls::Controls(Board& board, const Scene& scene, SensorFault fault)
    : board_(board), scene_(scene), fault_(fault) {
  for (const SceneEntry& e : scene_) {
    if (e.target == SceneEntry::Target::Distance) {
      last_distance_cm_ = e.metres * 100.0;
      break;
    }
  }
}

void Controls::take_line(const std::string& line, const std::string& source) {
  std::optional<Step> step;
  try {
    step = parse_step_line(line);
  } catch (const ScenarioError& e) {
    throw ControlError(source + ": " + e.what());
  }
  if (!step) return;
  if (step->kind != Step::Kind::Set && step->kind != Step::Kind::DrivePin && step->kind != Step::Kind::Delay)
    throw ControlError(source + ": " + step->where + ": a control line is a set, drive-pin or delay step");
  queue_.push_back(std::move(*step));
  pump();
}

void Controls::pump() {
  while (!held_ && !queue_.empty()) {
    const Step step = std::move(queue_.front());
    queue_.pop_front();
    if (step.kind == Step::Kind::Delay) {
      held_ = true;
      board_.scheduler().after(step.time, [this] {
        held_ = false;
        pump();
      });
      return;
    }
    apply(step);
  }
}

void Controls::apply(const Step& step) {
  apply_step(board_, step);
  if (step.fault) fault_ = *step.fault;
  if (step.target) {
    target_ = *step.target;
    if (target_->target == SceneEntry::Target::Distance) last_distance_cm_ = target_->metres * 100.0;
  }
}

SceneEntry Controls::target() const {
  if (target_) return *target_;
  const SceneEntry* entry = entry_at(scene_, board_.now());
  return entry != nullptr ? *entry : SceneEntry{};
}

double Controls::last_distance_cm() const {
  const SceneEntry now = target();
  if (now.target == SceneEntry::Target::Distance) return now.metres * 100.0;
  return last_distance_cm_;
}

LineSource::LineSource(const std::string& where) {
  if (where == "-") {
    fd_ = STDIN_FILENO;
    return;
  }
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0)
    throw UsageError("--control: cannot read " + in_quotes(where) + ": " + std::strerror(errno));
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode))
    throw UsageError("--control: " + in_quotes(where) + " is neither a FIFO (mkfifo) nor a file");
  // A FIFO opened for reading alone would wait for a writer; non-blocking it
  // does not, and our own writer keeps it from ending when a script closes it.
  fd_ = ::open(where.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd_ < 0) throw UsageError("--control: cannot read " + in_quotes(where) + ": " + std::strerror(errno));
  own_ = true;
  if (S_ISFIFO(st.st_mode)) keep_open_ = ::open(where.c_str(), O_WRONLY | O_NONBLOCK);
}

LineSource::~LineSource() {
  if (own_) ::close(fd_);
  if (keep_open_ >= 0) ::close(keep_open_);
}

void LineSource::poll(const std::function<void(const std::string&, std::size_t)>& take) {
  while (!ended_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      ended_ = true;
      if (!partial_.empty()) take(partial_, ++number_);
      partial_.clear();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        take(partial_, ++number_);
        partial_.clear();
      } else if (partial_.size() >= kMaxLine) {
        throw ControlError("--control line " + std::to_string(number_ + 1) + ": longer than " +
                           std::to_string(kMaxLine) + " bytes");
      } else {
        partial_.push_back(buffer[i]);
      }
    }
  }
}

}  // namespace sonvel::cli
