#pragma once
// The page and its scripts and styles, built into the executable from web/
// (the page's own files) and the terminal emulator npm installed there, so
// that sonvel-sim serves them wherever it is run from.
#include <vector>

#include "web_server.hpp"

namespace sonvel::web {

std::vector<Asset> page_assets();

}  // namespace sonvel::web
