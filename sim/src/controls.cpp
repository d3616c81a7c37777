#include "sonvel/sim/controls.hpp"

#include "sonvel/sim/board.hpp"

namespace sonvel::sim {
namespace {

// The last distance the scene had put in front of the sensor by `now`, or
// its first when none came yet.
std::optional<double> scene_distance_cm(const Scene& scene, Picos now) {
  std::optional<double> found;
  for (const SceneEntry& e : scene) {
    if (e.target != SceneEntry::Target::Distance) continue;
    if (e.at > now && found) break;
    found = e.metres * 100.0;
    if (e.at > now) break;
  }
  return found;
}

}  // namespace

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

bool is_control_step(const Step& step) {
  return step.kind == Step::Kind::Set || step.kind == Step::Kind::DrivePin || step.kind == Step::Kind::Delay ||
         step.kind == Step::Kind::Type;
}

Controls::Controls(Board& board, const Scene& scene, SensorFault fault) : board_(board), scene_(scene), fault_(fault) {}

void Controls::take_line(const std::string& line, const std::string& source) {
  std::optional<Step> step;
  try {
    step = parse_step_line(line);
  } catch (const ScenarioError& e) {
    throw ControlError(source + ": " + e.what());
  }
  if (!step) return;
  if (!is_control_step(*step)) throw ControlError(source + ": " + step->where + ": " + kNotAControlStep);
  if (!has_room())
    throw ControlError(source + ": more than " + std::to_string(kMaxQueued) + " steps wait behind a delay");
  queue_.push_back(std::move(*step));
  pump();
}

void Controls::pump() {
  while (!held_ && !queue_.empty()) {
    const Step step = std::move(queue_.front());
    queue_.pop_front();
    if (step.kind == Step::Kind::Delay) {
      held_ = true;
      board_.scheduler().after(step.time, *this, 0);
      return;
    }
    if (step.kind == Step::Kind::Type) {
      // The steps after it wait until its last byte is on the wire, as a
      // scenario's type step does: lines typed faster than the UART's baud
      // neither overlap on the RX pin nor pile up bytes in its sender; they
      // wait in the bounded queue, and the source is held back.
      held_ = true;
      board_.scheduler().at(board_.type_into_uart(step.uart, step.text), *this, 0);
      return;
    }
    apply(step);
  }
}

void Controls::apply(const Step& step) {
  if (step.target) {
    // What was shown until now is where the arrow keys go on from after a
    // step to nothing or silence.
    const SceneEntry before = target();
    if (before.target == SceneEntry::Target::Distance) last_distance_cm_ = before.metres * 100.0;
  }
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
  if (target_) return last_distance_cm_;
  return scene_distance_cm(scene_, board_.now()).value_or(last_distance_cm_);
}

}  // namespace sonvel::sim
