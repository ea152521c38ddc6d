/*
 * Registers bridge commands that answer the product name, version and identifier from the build
 * configuration, read-only queries of the main window's size, position, state and scale, and a
 * developer-tools toggle. Every window command goes through one wrapper that asks main_window for
 * the window on each call and rejects the call when there is none, so handlers can be registered
 * before the window exists. Sizes and positions are scaled from GTK's logical units by the
 * widget's scale factor.
 */
#include "shell_commands.hpp"

#include "app_config.hpp"

#include <stdexcept>

namespace tesmora {
namespace {

using WindowQuery = std::function<boost::json::value(HostWindow&)>;

// Sizes and positions are in physical pixels, with the scale factor available on its own.
boost::json::value physical_size(GtkWidget* widget, int width, int height) {
    // For example an 800 by 600 allocation at scale factor 2 answers width 1600 and height 1200.
    int scale = gtk_widget_get_scale_factor(widget);
    return boost::json::object{{"width", width * scale}, {"height", height * scale}};
}

bool has_state(HostWindow& host, GdkWindowState state) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(host.window()));
    // A window that has no GdkWindow yet reports every state as false.
    return surface != nullptr && (gdk_window_get_state(surface) & state) != 0;
}

}  // namespace

void add_shell_commands(CommandBridge& bridge, const std::function<HostWindow*()>& main_window) {
    bridge.handle("plugin:app|name", [](const CommandRequest&, const Responder& respond) {
        respond.resolve(boost::json::string(config::product_name));
    });
    bridge.handle("plugin:app|version", [](const CommandRequest&, const Responder& respond) {
        respond.resolve(boost::json::string(config::version));
    });
    bridge.handle("plugin:app|identifier",
                  [](const CommandRequest&, const Responder& respond) { respond.resolve(config::application_id); });

    // main_window is copied into each handler so the handlers outlive this call; bridge is used by
    // reference only while add_shell_commands runs.
    auto query = [&bridge, main_window](const char* command, const WindowQuery& answer) {
        bridge.handle(command, [main_window, answer](const CommandRequest&, const Responder& respond) {
            HostWindow* host = main_window();
            // The thrown error reaches the page as a rejection of the call.
            if (host == nullptr || host->window() == nullptr) throw std::runtime_error("the main window is not open");
            respond.resolve(answer(*host));
        });
    };
    // Inner size measures the web view's allocation, while outer size below measures the GtkWindow
    // itself.
    query("plugin:window|inner_size", [](HostWindow& host) {
        GtkWidget* view = GTK_WIDGET(host.view());
        return physical_size(view, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
    });
    query("plugin:window|outer_size", [](HostWindow& host) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(host.window(), &width, &height);
        return physical_size(GTK_WIDGET(host.window()), width, height);
    });
    auto position = [](HostWindow& host) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(host.window(), &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(host.window()));
        return boost::json::value(boost::json::object{{"x", x * scale}, {"y", y * scale}});
    };
    // Both position queries answer the same top-level window position.
    query("plugin:window|inner_position", position);
    query("plugin:window|outer_position", position);
    query("plugin:window|is_focused", [](HostWindow& host) { return gtk_window_is_active(host.window()) != FALSE; });
    query("plugin:window|is_visible",
          [](HostWindow& host) { return gtk_widget_get_visible(GTK_WIDGET(host.window())) != FALSE; });
    query("plugin:window|is_minimized", [](HostWindow& host) { return has_state(host, GDK_WINDOW_STATE_ICONIFIED); });
    query("plugin:window|is_maximized", [](HostWindow& host) { return has_state(host, GDK_WINDOW_STATE_MAXIMIZED); });
    query("plugin:window|is_fullscreen", [](HostWindow& host) { return has_state(host, GDK_WINDOW_STATE_FULLSCREEN); });
    query("plugin:window|scale_factor",
          [](HostWindow& host) { return gtk_widget_get_scale_factor(GTK_WIDGET(host.window())); });
    query("plugin:webview|internal_toggle_devtools", [](HostWindow& host) {
        WebKitSettings* settings = webkit_web_view_get_settings(host.view());
        // Developer extras are switched on at every toggle, before the inspector is shown or
        // closed, and are not switched off again.
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(host.view());
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector) != nullptr) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
        // The toggle answers null.
        return boost::json::value(nullptr);
    });
}

}  // namespace tesmora
