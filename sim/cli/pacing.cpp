#include "pacing.hpp"

#include <thread>

namespace sonvel::cli {

using sonvel::sim::kPicosPerMilli;
using sonvel::sim::kPicosPerNano;
using sonvel::sim::Picos;

Pacer::Pacer(bool realtime) : rate_(realtime ? 1.0 : 0.0), start_(Clock::now()), anchor_wall_(start_) {}

// A paced slice is 10 ms of the wall clock.
Picos Pacer::slice() const {
  return rate_ > 0 ? static_cast<Picos>(10 * kPicosPerMilli * rate_) : 50 * kPicosPerMilli;
}

void Pacer::wait_for(Picos now) const {
  if (rate_ <= 0 || now < anchor_sim_) return;
  std::this_thread::sleep_until(wake_time(now));
}

Pacer::Clock::time_point Pacer::wake_time(Picos now) const {
  if (rate_ <= 0 || now < anchor_sim_) return Clock::now();
  const double wall_ns = static_cast<double>((now - anchor_sim_) / kPicosPerNano) / rate_;
  return anchor_wall_ + std::chrono::nanoseconds(static_cast<std::int64_t>(wall_ns));
}

void Pacer::set_rate(double rate, Picos now) {
  rate_ = rate;
  reanchor(now);
}

void Pacer::reanchor(Picos now) {
  anchor_wall_ = Clock::now();
  anchor_sim_ = now;
}

double Pacer::wall_seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

}  // namespace sonvel::cli
