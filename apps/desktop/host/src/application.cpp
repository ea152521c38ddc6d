#include "application.hpp"

#include "app_config.hpp"
#include "capabilities.hpp"
#include "message_cache_schema.hpp"
#include "process_table.hpp"
#include "resources.hpp"
#include "shell_commands.hpp"
#include "sql_commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace tesmora {
namespace {

std::filesystem::path per_user(const char* xdg_base) {
    return std::filesystem::path(xdg_base) / config::application_id;
}

bool automation_requested() {
    const char* flag = std::getenv("TESMORA_AUTOMATION");
    return flag != nullptr && std::string_view(flag) == "1";
}

void report_fatal(std::string_view cause) { std::cerr << "Tesmora could not start: " << cause << '\n'; }

}  // namespace

// Services are set up in registration order: the SQL service (opened on the page's first load), the
// single-instance guard, notifications, the gauge state, the command handler, then the compiled
// configuration, assets and capability set.
Application::Application()
    : application_(gtk_application_new(config::application_id, G_APPLICATION_HANDLES_COMMAND_LINE)),
      directories_{per_user(g_get_user_data_dir()), per_user(g_get_user_cache_dir())} {
    sql_.emplace(directories_.data, std::vector{message_cache_registration()});
    sql_worker_.emplace();
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);

    register_embedded_resources();
    assets_.emplace(std::string(config::ui_resource_root));
    bridge_.emplace(std::string(config::main_window_label), main_window_capabilities());
    add_sql_commands(*bridge_, *sql_, *sql_worker_);
    notifications_.add_commands(*bridge_);
    bridge_->handle("get_gauge_stats", [this](const CommandRequest&, const Responder& respond) {
        auto stats = gauge_.stats([] { return std::make_unique<ProcSnapshot>(); }, static_cast<int>(getpid()));
        respond.resolve(to_json(stats));
    });
    events_.add_commands(*bridge_);
    add_shell_commands(*bridge_, [this] { return window_.get(); });
    add_media_commands();
}

// The page's WebRTC and media API runs on the native media service. Its failures reach the page as
// "<DOMException name>: <message>", which the page-side layer turns back into named errors.
void Application::add_media_commands() {
    for (const auto& name : media::media_command_names()) {
        bridge_->handle(std::string(media::media_command_prefix) + name, [this, name](const CommandRequest& request,
                                                                                      const Responder& respond) {
            if (!media_) {
                media::VideoLayer video;
                if (window_ && window_->video_overlay()) {
                    video = {window_->video_overlay(), [this] { return window_ ? window_->zoom() : 1.0; }};
                }
                media_ = std::make_unique<media::MediaService>(
                    [this](const std::string& event, const boost::json::value& payload) {
                        events_.emit(event, payload);
                    },
                    std::move(video));
            }
            media_->handle(name, request.args,
                           [respond](const boost::json::value& result, std::optional<media::MediaError> error) {
                               if (error) {
                                   respond.reject(error->name() + ": " + error->what());
                               } else {
                                   respond.resolve(result);
                               }
                           });
        });
    }
}

Application::~Application() {
    media_.reset();  // its last events still reach the page through the window
    window_.reset();
    sql_worker_.reset();  // drains queued calls before the service goes away
    g_object_unref(application_);
}

int Application::run(int argc, char** argv) {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        report_fatal(error->message);
        g_error_free(error);
        return EXIT_FAILURE;
    }
    if (g_application_get_dbus_connection(G_APPLICATION(application_)) == nullptr) {
        g_message("no session message bus: single-instance protection is unavailable");
    }
    // In a second process this forwards the arguments and working directory to the first and
    // returns its answer (0) without opening a window.
    bool second_instance = g_application_get_is_remote(G_APPLICATION(application_)) != FALSE;
    int status = g_application_run(G_APPLICATION(application_), argc, argv);
    if (second_instance && status != EXIT_SUCCESS) {
        // GLib has printed the D-Bus error itself just before.
        report_fatal("failed to forward arguments to the running instance: exit status " + std::to_string(status));
    }
    return status;
}

// The first start opens the window; later starts (forwarded from other processes) only bring it
// forward. Their arguments and working directory are ignored.
gint Application::on_command_line(GApplication*, GApplicationCommandLine*, gpointer self) {
    auto* app = static_cast<Application*>(self);
    if (app->window_) {
        app->window_->activate_from_second_instance();
    } else {
        // Only the process that shows the window warms up: a second start exits at once, and must not
        // leave a thread busy in the media engine while the process ends.
        media::MediaService::warm_up();
        app->window_ = std::make_unique<HostWindow>(app->application_, app->directories_, *app->assets_, *app->bridge_,
                                                    app->events_, automation_requested());
    }
    return EXIT_SUCCESS;
}

}  // namespace tesmora
