#include "pacing.hpp"

#include <thread>

namespace sonvel::cli {

using sonvel::sim::kPicosPerMilli;
using sonvel::sim::kPicosPerNano;
using sonvel::sim::Picos;

Pacer::Pacer(bool realtime) : realtime_(realtime), start_(Clock::now()), anchor_wall_(start_) {}

Picos Pacer::slice() const { return realtime_ ? 10 * kPicosPerMilli : 50 * kPicosPerMilli; }

void Pacer::wait_for(Picos now) const {
  if (!realtime_ || now < anchor_sim_) return;
  std::this_thread::sleep_until(anchor_wall_ + std::chrono::nanoseconds((now - anchor_sim_) / kPicosPerNano));
}

void Pacer::reanchor(Picos now) {
  anchor_wall_ = Clock::now();
  anchor_sim_ = now;
}

double Pacer::wall_seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

}  // namespace sonvel::cli
