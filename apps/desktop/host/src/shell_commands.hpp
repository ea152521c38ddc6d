#pragma once
// The shell's core commands: application information and read-only queries of the main window.

#include "command_bridge.hpp"
#include "host_window.hpp"

#include <functional>

namespace tesmora {

// `main_window` answers the window, or nullptr while there is none (the call is then rejected).
void add_shell_commands(CommandBridge& bridge, const std::function<HostWindow*()>& main_window);

}  // namespace tesmora
