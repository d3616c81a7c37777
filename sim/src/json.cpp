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

namespace {
constexpr int kIndent = 2;  // as json_text() lays a document out
}  // namespace

void JsonObjectWriter::write_value(const Json& value, int depth) {
  const std::string text = value.dump(kIndent, ' ', false, Json::error_handler_t::replace);
  // The library's text has no raw line breaks inside strings: every one of
  // them starts a line of the layout.
  const std::string indent(static_cast<std::size_t>(depth * kIndent), ' ');
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out_ << std::string_view(text).substr(from, nl + 1 - from) << indent;
  out_ << std::string_view(text).substr(from);
}

void JsonObjectWriter::begin_member(std::string_view key) {
  out_ << (any_member_ ? ",\n" : "{\n") << std::string(kIndent, ' ');
  write_value(Json(key), 1);
  out_ << ": ";
  any_member_ = true;
}

void JsonObjectWriter::member(std::string_view key, const Json& value) {
  begin_member(key);
  write_value(value, 1);
}

void JsonObjectWriter::begin_array(std::string_view key) {
  begin_member(key);
  out_ << '[';
  any_element_ = false;
}

void JsonObjectWriter::element(const Json& value) {
  out_ << (any_element_ ? ",\n" : "\n") << std::string(2 * kIndent, ' ');
  write_value(value, 2);
  any_element_ = true;
}

void JsonObjectWriter::end_array() {
  if (any_element_) out_ << '\n' << std::string(kIndent, ' ');
  out_ << ']';
}

void JsonObjectWriter::finish() { out_ << (any_member_ ? "\n}\n" : "{}\n"); }

}  // namespace sonvel::sim
