#pragma once
// JSON as the simulator and its tools write it: one library (nlohmann/json),
// keys in the order they were added, two-space indentation, one escaping.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "sonvel/sim/stats.hpp"

namespace sonvel::sim {

using Json = nlohmann::ordered_json;

// `value` at a fixed resolution of `decimals` decimal places: the double nearest
// to its decimal text, so that it is written as those digits (trailing zeros dropped).
double at_resolution(double value, int decimals);

// null when absent.
Json optional_number(const std::optional<double>& value, int decimals);

// {"min": .., "median": .., "max": ..} at `decimals`, null when there were none.
Json stats_json(const std::optional<Stats>& stats, int decimals);

// The document as text, ending in a newline. Bytes that are not UTF-8 (from a
// firmware's or a file's text) are written as U+FFFD instead of failing.
std::string json_text(const Json& document);

}  // namespace sonvel::sim
