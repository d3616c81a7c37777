#include "sonvel/sim/escape.hpp"

namespace sonvel::sim {
namespace {

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// \n, \t or \r for those three bytes; false for any other.
bool append_named_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    default: return false;
  }
}

bool printable_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (append_named_control(out, c)) continue;
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(c);
    } else if (printable_ascii(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string in_quotes(std::string_view text) {
  std::string out(1, '\'');
  out += escaped(text);
  out.push_back('\'');
  return out;
}

std::string printable(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    if (printable_ascii(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else if (!append_named_control(out, c)) {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      append_hex(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace sonvel::sim
