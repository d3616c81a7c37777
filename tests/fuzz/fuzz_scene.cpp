// The scene and duration parsers on arbitrary text: a scene is accepted with
// times that increase, lie within the longest run and distances that are
// finite and within 1 km, or refused with SceneError in one printable line.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "sonvel/sim/duration.hpp"
#include "sonvel/sim/scene.hpp"

using namespace sonvel::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Scene scene = parse_scene(text);
    for (std::size_t i = 0; i < scene.size(); ++i) {
      const SceneEntry& e = scene[i];
      if (e.at > kMaxDuration) sonvel::fuzz::broken("scene time beyond the longest run", e.text);
      if (i > 0 && e.at <= scene[i - 1].at) sonvel::fuzz::broken("scene times not increasing", e.text);
      if (e.target == SceneEntry::Target::Distance && (!std::isfinite(e.metres) || e.metres < 0 || e.metres > 1000))
        sonvel::fuzz::broken("distance out of range", e.text);
      if (entry_at(scene, e.at) != &e) sonvel::fuzz::broken("entry not in force at its own time", e.text);
    }
  } catch (const SceneError& e) {
    sonvel::fuzz::expect_one_printable_line("SceneError message", e.what());
  }
  // The same text as one duration: the exact value, bounded, or a one-line error.
  try {
    if (parse_duration(text) > kMaxDuration) sonvel::fuzz::broken("duration beyond the longest run", text);
  } catch (const DurationError& e) {
    sonvel::fuzz::expect_one_printable_line("DurationError message", e.what());
  }
  return 0;
}
