#pragma once

namespace tesmora {

// Makes the UI build, the injected scripts and the icon compiled into the executable available
// under /app/tesmora/desktop. Safe to call more than once.
void register_embedded_resources();

}  // namespace tesmora
