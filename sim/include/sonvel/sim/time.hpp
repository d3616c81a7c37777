#pragma once
// Virtual time of the simulated board and the queue of timed events, each a
// record of its time, its target and what it is (no code captured in it).
//
// Time is kept in picoseconds so that every system clock the chip can run at
// (16 MHz = 62,500 ps, 50 MHz = 20,000 ps, 80 MHz = 12,500 ps) has an exact
// period. Events at the same time run in the order they were scheduled, which
// keeps every run of the same image and scene byte-identical.
#include <cstdint>
#include <string>
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sonvel/sim/state.hpp"

namespace sonvel::sim {

using Picos = std::uint64_t;

inline constexpr Picos kPicosPerNano = 1'000;
inline constexpr Picos kPicosPerMicro = 1'000'000;
inline constexpr Picos kPicosPerMilli = 1'000'000'000;
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000;

constexpr Picos from_us(double us) { return static_cast<Picos>(us * 1e6 + 0.5); }
constexpr Picos from_s(double s) { return static_cast<Picos>(s * 1e12 + 0.5); }
constexpr double to_us(Picos t) { return static_cast<double>(t) / 1e6; }
constexpr double to_s(Picos t) { return static_cast<double>(t) / 1e12; }

// Period of a clock of `hz`, rounded to the nearest picosecond.
constexpr Picos period_of(std::uint32_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

// Whom a timed event is for: a peripheral model, the sensor, a serial line,
// a driver of the board. An event is data (when, to whom, what, with which
// argument), so that the queue of pending events can be listed and kept.
class EventTarget {
 public:
  // Runs this target's event `what` (the target's own numbering) with `arg`.
  virtual void on_event(unsigned what, std::uint64_t arg) = 0;
  // The target's name in a list of pending events ("TIMER0", "sensor").
  virtual std::string event_target_name() const = 0;
  // Whether an event read from a saved state is one this target schedules
  // (a target whose argument picks a pin or a gate says which it has).
  virtual bool event_valid(unsigned what, std::uint64_t arg) const {
    (void)what, (void)arg;
    return true;
  }

 protected:
  ~EventTarget() = default;
};

class Scheduler {
 public:
  using EventId = std::uint64_t;

  // An event that has not run yet.
  struct Pending {
    Picos when = 0;
    EventId id = 0;
    const EventTarget* target = nullptr;
    unsigned what = 0;
    std::uint64_t arg = 0;
  };

  Picos now() const { return now_; }

  // Schedules event `what` of `target` at `when` (clamped to now). Returns an id for cancel().
  EventId at(Picos when, EventTarget& target, unsigned what, std::uint64_t arg = 0) {
    if (when < now_) when = now_;
    const EventId id = next_id_++;
    queue_.push_back(Event{when, id, &target, what, arg});
    std::push_heap(queue_.begin(), queue_.end(), later);
    return id;
  }
  EventId after(Picos delay, EventTarget& target, unsigned what, std::uint64_t arg = 0) {
    return at(now_ + delay, target, what, arg);
  }

  // Cancelling an event that already ran (or id 0) does nothing. The event
  // stays in the queue without its target until its time comes.
  void cancel(EventId id) {
    if (id == 0) return;
    for (Event& e : queue_) {
      if (e.id == id && e.target != nullptr) {
        e.target = nullptr;
        break;
      }
    }
    drop_cancelled();
  }

  std::optional<Picos> next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().when;
  }

  // The events still to run, in the order they will run.
  std::vector<Pending> pending() const {
    std::vector<Pending> out;
    for (const Event& e : queue_)
      if (e.target != nullptr) out.push_back(Pending{e.when, e.id, e.target, e.what, e.arg});
    std::sort(out.begin(), out.end(),
              [](const Pending& a, const Pending& b) { return a.when != b.when ? a.when < b.when : a.id < b.id; });
    return out;
  }

  // The time, the next id and the pending events, each with its target's
  // name, so that loading finds the target on the board it loads into.
  void save_state(StateWriter& out) const;
  // Replaces the queue with the saved one; `target_named` answers the target
  // of each name (nullptr: none on this board, which refuses the state).
  using TargetLookup = std::function<EventTarget*(std::string_view name)>;
  void load_state(StateReader& in, const TargetLookup& target_named);
  // More pending events than any board keeps: a count above it is corrupt.
  static constexpr std::uint32_t kMaxSavedEvents = 1u << 16;

  // Runs every event due at or before `until`, each with now() at its own
  // time, then leaves now() at `until`. An event may schedule further events;
  // those due before `until` run in the same call.
  void advance_to(Picos until) {
    while (!queue_.empty() && queue_.front().when <= until) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      const Event e = queue_.back();
      queue_.pop_back();
      now_ = e.when;
      if (e.target != nullptr) e.target->on_event(e.what, e.arg);
      drop_cancelled();
    }
    if (until > now_) now_ = until;
  }

 private:
  struct Event {
    Picos when;
    EventId id;
    EventTarget* target;  // nullptr once cancelled
    unsigned what;
    std::uint64_t arg;
  };
  // A min-heap on (time, id): events at the same time run in the order they
  // were scheduled.
  static bool later(const Event& a, const Event& b) { return a.when != b.when ? a.when > b.when : a.id > b.id; }
  // Keeps a cancelled event from being the next one.
  void drop_cancelled() {
    while (!queue_.empty() && queue_.front().target == nullptr) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      queue_.pop_back();
    }
  }

  std::vector<Event> queue_;
  Picos now_ = 0;
  EventId next_id_ = 1;
};

}  // namespace sonvel::sim
