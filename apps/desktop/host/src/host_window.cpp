/*
 * Builds the main window and wires it to the rest of the host. The constructor first sets up a web
 * context with its own data and cache directories, the page's scheme served by the asset server,
 * document-start scripts and a reply-capable message handler. It then builds the view with its
 * policies, the GTK window and overlay around it, and finally loads the start page. Page commands
 * arrive in on_script_message, are checked against the view's current URI and handed to the
 * command bridge; replies and event scripts are sent back through the default main loop. The
 * destroy handler nulls window_, view_ and overlay_, and run_script, zoom, on_script_message,
 * second-instance activation and the destructor test those pointers before using them. The
 * constructor attaches the window to the event channel, and the destructor detaches it before
 * tearing anything else down.
 */
#include "host_window.hpp"

#include "app_config.hpp"
#include "script_dialogs.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace tesmora {
namespace {

// The same name is used as the signal detail and as the registered handler; if the two differed,
// messages would never reach on_script_message.
constexpr char bridge_handler_name[] = "tesmora";
constexpr std::string_view app_origin_prefix = "tesmora://app/";

bool is_app_uri(std::string_view uri) { return uri.starts_with(app_origin_prefix); }

// The view only ever shows the app's own page: a remote page must never get the command bridge.
// Web links the user follows open in the desktop's browser instead.
// A blob or data link opened in a new window (a file or picture the page holds) is downloaded:
// saved where the user says, or a picture shown in the image viewer.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
    // Response decisions are not navigation decisions, so the cast below would not hold for them;
    // returning FALSE leaves them to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // In-place navigation is allowed only to the app's page, about:blank, blob: and data:; a click
    // on an https link falls through, opens in the desktop browser and is ignored in the view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || uri == "about:blank" || uri.starts_with("blob:") || uri.starts_with("data:"))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // blob: and data: are allowed in place above, but in a new window they are handed to the
    // downloads handler instead of opening a second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        (uri.starts_with("blob:") || uri.starts_with("data:"))) {
        static_cast<HostWindow*>(self)->downloads().open_in_new_window(view, std::string(uri).c_str());
    } else if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")) {
        // No callback is passed, so a failure to launch the handler is not reported.
        g_app_info_launch_default_for_uri_async(std::string(uri).c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    // Every case that reaches this point is kept out of the view; returning TRUE tells WebKit the
    // decision has been made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A missing resource gives an empty string, so the injected script is then empty rather than
// raising an error.
std::string resource_text(const char* path) {
    GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    auto data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

// Injected only into the top frame, before any page script runs, and with null allow and block
// lists it applies to every URI; the content manager keeps its own reference, so the local one is
// dropped.
void add_document_start_script(WebKitUserContentManager* content, const char* resource) {
    WebKitUserScript* script =
        webkit_user_script_new(resource_text(resource).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Microphone, camera and screen capture, notifications and device enumeration are what the UI needs.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Any other kind of request is denied; returning TRUE marks it as handled, so WebKit shows no
    // prompt of its own.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) ||
        WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// Pre-grants notifications to the app's origin so the page never has to ask; the disallowed list
// is empty, and the list and origin are released once the call returns.
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
    std::string origin_uri = std::string(config::uri_scheme) + "://app";
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

// A reply to the page, sent from the main thread whichever thread produced it.
struct PendingReply {
    // One reference, taken in on_script_message and released in send_reply.
    WebKitScriptMessageReply* reply;
    // Also referenced in on_script_message, so the JS string can be built after the handler has
    // returned.
    JSCContext* context;
    std::string wire;
};

// Runs once on the main loop: wraps the wire text as a JS string, answers the message, then drops
// both references and frees the PendingReply.
gboolean send_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    JSCValue* value = jsc_value_new_string(pending->context, pending->wire.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
}

// The window suite's fixed download folder, so that no save dialog needs driving.
std::optional<std::filesystem::path> test_download_directory() {
    // Consulted only when automation is on; an unset or empty variable gives nullopt, the same as
    // without automation.
    const char* folder = std::getenv("TESMORA_TEST_DOWNLOAD_DIR");
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return std::filesystem::path(folder);
}

}  // namespace

// The order matters: the scheme, scripts and message handler are set up before the view is created
// with them as construction properties, and the start page loads only after everything is wired.
HostWindow::HostWindow(GtkApplication* application, const WebStorageDirectories& directories, const AssetServer& assets,
                       const CommandBridge& bridge, EventChannel& events, bool automation)
    : assets_(assets), bridge_(bridge), events_(events) {
    // The context keeps its own reference to the data manager, so the local one is released right
    // away.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", directories.data.c_str(), "base-cache-directory", directories.cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    // The page's origin is a secure context (Web Crypto, media devices, Web Locks need one) and may be
    // the origin of CORS requests to the chat server.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config::uri_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::uri_scheme);
    // `this` is the handler's user data and has no destroy notify, so the window must outlive any
    // scheme request.
    webkit_web_context_register_uri_scheme(context_, config::uri_scheme, on_scheme_request, this, nullptr);
    g_signal_connect(context_, "initialize-notification-permissions",
                     G_CALLBACK(on_initialize_notification_permissions), nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    add_document_start_script(content_, config::bridge_script_resource);
    add_document_start_script(content_, config::notification_script_resource);
    // The detailed signal is connected before the handler is registered, so no message can arrive
    // without a listener.
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
                     G_CALLBACK(on_script_message), this);
    // A null world name registers the handler in the page's default script world, which is where
    // the injected scripts run.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_handler_name, nullptr);

    // The view is created without a parent; it is added to the overlay below and is destroyed
    // along with the window.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // WebRTC and media streams are off by default in WebKitGTK, and the page's calls need both.
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Native video pictures are painted over the view and leave out page content above them, which
    // needs the view to paint any area the window redraws; with accelerated compositing it paints
    // only the areas it damaged itself, so left-out parts would show the bare window.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    // Under automation WebDriver answers dialogs itself, which needs WebKit's own dialog handling.
    if (!automation) g_signal_connect(view_, "script-dialog", G_CALLBACK(show_script_dialog), nullptr);

    // The window is owned by the GTK application and is destroyed either by on_view_close or by
    // the destructor.
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window_, config::main_window_title);
    gtk_window_set_default_size(window_, config::main_window_width, config::main_window_height);
    GdkGeometry minimum{};
    minimum.min_width = config::main_window_min_width;
    minimum.min_height = config::main_window_min_height;
    // Only the minimum size is set as a hint; the default size is just the starting size.
    gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // A missing icon resource is skipped, and the window keeps the default icon.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(config::icon_resource, nullptr)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // Downloads gets a fixed folder only under automation, and even then only when the environment
    // variable names one.
    downloads_ = std::make_unique<Downloads>(context_, window_, automation ? test_download_directory() : std::nullopt);
    overlay_ = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));

    // The channel may call this from any thread; run_script moves the work onto the main loop.
    events_.attach([this](std::string script) { run_script(std::move(script)); });
    webkit_web_view_load_uri(view_, config::start_url);
    gtk_widget_show_all(GTK_WIDGET(window_));
}

// Detaching from the channel first stops new scripts from being queued, and downloads are reset
// while the window and context still exist.
HostWindow::~HostWindow() {
    events_.attach(nullptr);
    downloads_.reset();
    // Skipped when the window has already been destroyed, because on_destroy has set window_ to
    // null.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    // Releases the references taken by the constructor; the context goes last.
    g_object_unref(content_);
    g_object_unref(context_);
}

// Any thread: the script is run from the main loop, if the view still exists then.
void HostWindow::run_script(std::string script) {
    // Owns the script until the main-loop callback deletes it.
    struct Job {
        HostWindow* host;
        std::string script;
    };
    // With the default context, the callback runs immediately on the main thread; from any other
    // thread it is queued there.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            // A window destroyed between queuing and running drops the script silently.
            if (job->host->view_ != nullptr) {
                // A length of -1 marks the script as NUL-terminated; there is no result callback,
                // so return values and errors are discarded.
                webkit_web_view_evaluate_javascript(job->host->view_, job->script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            }
            delete job;
            return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(script)});
}

void HostWindow::activate_from_second_instance() {
    // A hidden window, or one not yet realised, is left untouched.
    if (window_ == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    if (surface == nullptr) return;
    gdk_window_focus(surface, GDK_CURRENT_TIME);
    // Focusing alone does not restore a minimised window, so it is deiconified as a separate step.
    if ((gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) gtk_window_deiconify(window_);
}

// Any exception from the asset server becomes a not-found error carrying its message, so the page
// sees a failed load.
void HostWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<HostWindow*>(self);
    Asset asset;
    try {
        asset = host->assets_.serve(webkit_uri_scheme_request_get_path(request));
    } catch (const std::exception& error) {
        GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.what());
        webkit_uri_scheme_request_finish_error(request, failure);
        g_error_free(failure);
        return;
    }
    gsize size = 0;
    // Only the size is needed here; it becomes the stream length the response declares.
    g_bytes_get_data(asset.body.get(), &size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(asset.body.get());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    // Every served asset is answered with status 200; failures only go through the error path
    // above.
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    // The request holds its own references once finished, so the response and stream are released
    // here.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean HostWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto* host = static_cast<HostWindow*>(self);
    // Both references are taken before the Responder exists because the answer may come later,
    // from another thread; send_reply releases one of each for every reply it sends.
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    Responder respond([reply, context](std::string wire) {
        g_main_context_invoke(nullptr, send_reply, new PendingReply{reply, context, std::move(wire)});
    });
    const char* page = host->view_ != nullptr ? webkit_web_view_get_uri(host->view_) : nullptr;
    // Only a page whose current URI starts with the app prefix may issue commands; about:blank,
    // blob: and data: pages, though the view allows them, are rejected.
    if (page == nullptr || !is_app_uri(page)) {
        respond.reject("commands are only accepted from the app's own page");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        respond.reject("malformed bridge message: not a string");
        return TRUE;
    }
    // The returned string is newly allocated, so it is copied and then freed.
    char* text = jsc_value_to_string(message);
    std::string wire(text);
    g_free(text);
    // Returning TRUE tells WebKit the reply will be sent later, keeping it valid after this
    // handler returns.
    host->bridge_.dispatch(wire, respond);
    return TRUE;
}

void HostWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    webkit_application_info_set_version(info, config::version_major, config::version_minor, config::version_micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // WebDriver is handed the existing view instead of a new one, so tests drive the real window.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* HostWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<HostWindow*>(self)->view_;
}

void HostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // On commit the old document is gone, so the event channel is told to forget its listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<HostWindow*>(self)->events_.forget_listeners();
}

void HostWindow::on_view_close(WebKitWebView*, gpointer self) {
    auto* host = static_cast<HostWindow*>(self);
    // A page's window.close() closes the whole main window.
    if (host->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(host->window_));
}

// Child widgets, the view and the overlay among them, are destroyed with the window, so all three
// pointers are cleared together.
void HostWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* host = static_cast<HostWindow*>(self);
    host->window_ = nullptr;
    host->view_ = nullptr;
    host->overlay_ = nullptr;
}

}  // namespace tesmora
