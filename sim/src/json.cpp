#include "sonvel/sim/json.hpp"

#include <cstdio>
#include <cstdlib>

namespace sonvel::sim {

double at_resolution(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return std::strtod(text, nullptr);
}

Json optional_number(const std::optional<double>& value, int decimals) {
  return value ? Json(at_resolution(*value, decimals)) : Json(nullptr);
}

Json stats_json(const std::optional<Stats>& stats, int decimals) {
  if (!stats) return nullptr;
  return Json{{"min", at_resolution(stats->min, decimals)},
              {"median", at_resolution(stats->median, decimals)},
              {"max", at_resolution(stats->max, decimals)}};
}

std::string json_text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace sonvel::sim
