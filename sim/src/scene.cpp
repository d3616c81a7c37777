#include "sonvel/sim/scene.hpp"

namespace sonvel::sim {

Scene parse_scene(std::string_view) { return {}; }
Scene load_scene(const std::string&) { return {}; }
Scene demo_scene() { return {}; }
const SceneEntry* entry_at(const Scene&, Picos) { return nullptr; }

}  // namespace sonvel::sim
