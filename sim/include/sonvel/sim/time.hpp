#pragma once
// Virtual time of the simulated board and the queue of timed peripheral events.
//
// Time is kept in picoseconds so that every system clock the chip can run at
// (16 MHz = 62,500 ps, 50 MHz = 20,000 ps, 80 MHz = 12,500 ps) has an exact
// period. Events at the same time run in the order they were scheduled, which
// keeps every run of the same image and scene byte-identical.
#include <cstdint>
#include <functional>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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

class Scheduler {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Picos now() const { return now_; }

  // Schedules `action` at `when` (clamped to now). Returns an id for cancel().
  EventId at(Picos when, Action action) {
    if (when < now_) when = now_;
    const EventId id = next_id_++;
    queue_.push_back(Event{when, id, std::move(action)});
    std::push_heap(queue_.begin(), queue_.end(), later);
    return id;
  }
  EventId after(Picos delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Cancelling an event that already ran (or id 0) does nothing. The event
  // stays in the queue without its action until its time comes.
  void cancel(EventId id) {
    if (id == 0) return;
    for (Event& e : queue_) {
      if (e.id == id && e.action) {
        e.action = nullptr;
        break;
      }
    }
    drop_cancelled();
  }

  std::optional<Picos> next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().when;
  }

  // Runs every event due at or before `until`, each with now() at its own
  // time, then leaves now() at `until`. An action may schedule further events;
  // those due before `until` run in the same call.
  void advance_to(Picos until) {
    while (!queue_.empty() && queue_.front().when <= until) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      Event e = std::move(queue_.back());
      queue_.pop_back();
      now_ = e.when;
      if (e.action) e.action();
      drop_cancelled();
    }
    if (until > now_) now_ = until;
  }

 private:
  struct Event {
    Picos when;
    EventId id;
    Action action;  // empty once cancelled
  };
  // A min-heap on (time, id): events at the same time run in the order they
  // were scheduled.
  static bool later(const Event& a, const Event& b) { return a.when != b.when ? a.when > b.when : a.id > b.id; }
  // Keeps a cancelled event from being the next one.
  void drop_cancelled() {
    while (!queue_.empty() && !queue_.front().action) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      queue_.pop_back();
    }
  }

  std::vector<Event> queue_;
  Picos now_ = 0;
  EventId next_id_ = 1;
};

}  // namespace sonvel::sim
