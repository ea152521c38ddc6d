#pragma once
// The main window and its web view (under an overlay for natively drawn video): the page's scheme, the injected
// scripts, the command bridge's message handler, script dialogs, permissions, downloads and (for end-to-end tests)
// WebDriver automation.

#include "asset_server.hpp"
#include "command_bridge.hpp"
#include "downloads.hpp"
#include "event_channel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

namespace tesmora {

struct WebStorageDirectories {
    std::filesystem::path data;   // Web Storage, IndexedDB and the rest of the page's persistent data
    std::filesystem::path cache;  // the HTTP cache
};

class HostWindow {
public:
    HostWindow(GtkApplication* application, const WebStorageDirectories& directories, const AssetServer& assets,
               const CommandBridge& bridge, EventChannel& events, bool automation);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // A second start of the program: focus the window and un-minimise it, but never show a hidden one.
    void activate_from_second_instance();

    GtkWindow* window() const { return window_; }
    Downloads& downloads() { return *downloads_; }
    WebKitWebView* view() const { return view_; }
    // Holds the web view; native video pictures are painted over it at their elements' places.
    GtkOverlay* video_overlay() const { return overlay_; }
    // Widget pixels per CSS pixel.
    double zoom() const { return view_ != nullptr ? webkit_web_view_get_zoom_level(view_) : 1.0; }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    void run_script(std::string script);

    const AssetServer& assets_;
    const CommandBridge& bridge_;
    EventChannel& events_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkOverlay* overlay_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<Downloads> downloads_;
};

}  // namespace tesmora
