#pragma once
// The process: services registered in a fixed order, the single-instance guard, the main window.

#include "asset_server.hpp"
#include "command_bridge.hpp"
#include "event_channel.hpp"
#include "gauge.hpp"
#include "host_window.hpp"
#include "media_service.hpp"
#include "notifications.hpp"
#include "serial_worker.hpp"
#include "sql_service.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace tesmora {

class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs until the window closes; a second start hands over to the first and returns 0 here.
    // Fatal start-up errors are printed and give a non-zero status.
    int run(int argc, char** argv);

private:
    static gint on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
    void add_media_commands();

    GtkApplication* application_;
    WebStorageDirectories directories_;
    std::optional<SqlService> sql_;
    std::optional<SerialWorker> sql_worker_;
    NotificationService notifications_;
    GaugeState gauge_;
    std::optional<CommandBridge> bridge_;
    EventChannel events_;
    std::optional<AssetServer> assets_;
    std::unique_ptr<media::MediaService> media_;  // created on the page's first media command
    std::unique_ptr<HostWindow> window_;
};

}  // namespace tesmora
