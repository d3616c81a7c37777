#pragma once
// JSON as the simulator and its tools write it: one library (nlohmann/json),
// keys in the order they were added, two-space indentation, one escaping.
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

// A JSON object written member by member, in the layout json_text() gives
// the whole document: every key and value is the library's own text, at the
// indentation of its depth. An array member can be given one element at a
// time, so that a list too long to hold (a day's readings) is never built
// whole; the text is the same as json_text() of the document built in memory.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::ostream& out) : out_(out) {}
  void member(std::string_view key, const Json& value);
  void begin_array(std::string_view key);
  void element(const Json& value);  // between begin_array() and end_array()
  void end_array();
  void finish();  // the closing brace and the newline

 private:
  void begin_member(std::string_view key);
  // `value` as the library writes it, its lines indented by `depth` levels.
  void write_value(const Json& value, int depth);

  std::ostream& out_;
  bool any_member_ = false;
  bool any_element_ = false;
};

}  // namespace sonvel::sim
