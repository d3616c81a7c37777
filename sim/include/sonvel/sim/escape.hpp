#pragma once
// Text from outside the simulator (file names, options, console bytes, an
// image's symbol names) shown to a person: one way of writing it, so that a
// message stays on one line and shows the bytes that were sent.
#include <string>
#include <string_view>

namespace sonvel::sim {

// `text` with every byte that is not printable ASCII (and the quote and
// backslash) written as \n, \t, \r, \\, \' or \xNN; in_quotes() also puts it in
// single quotes.
std::string escaped(std::string_view text);
std::string in_quotes(std::string_view text);

// A whole message made safe to print as one line: control bytes, DEL and
// bytes from 0x80 up as \xNN (\n, \t, \r for those), everything else as it
// is, so that text escaped already stays the same.
std::string printable(std::string_view message);

// Text as the content of an XML element (SVG): &, < and > as entities. It is
// never put into an attribute, so quotes stay as they are.
std::string xml_text(std::string_view text);

// Text as a YAML double-quoted scalar: quote and backslash escaped, control
// bytes as \xNN, so that the value always reads back as this text (never as
// a number, a map or a comment).
std::string yaml_quoted(std::string_view text);

}  // namespace sonvel::sim
