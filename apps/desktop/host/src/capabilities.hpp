#pragma once
// What the page in the main window may call. Everything else is refused before any handler runs.

#include <set>
#include <string>

namespace tesmora {

std::set<std::string, std::less<>> main_window_capabilities();

}  // namespace tesmora
