// Screen capture: the sharing control on a private X display, and the screencast portal handshake
// against a portal stand-in on a private session bus (with a real PipeWire daemon behind it).
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gst_util.hpp"
#include "media_harness.hpp"
#include "screencast_portal.hpp"

using namespace tesmora::media;
using namespace tesmora::media::testing;
using namespace std::chrono_literals;

namespace {

// A helper program this test starts and ends. With `report_fd`, the program writes a line to its
// fd 3 (Xvfb's display number) and the line is returned by `start`.
struct Child {
    // Stays -1 while no child is running; stop() ignores any value not above zero, so a failed
    // fork (which also leaves -1) is never signalled or waited on.
    pid_t pid = -1;

    // Returns the first line the child writes to its fd 3 without the newline, or an empty string
    // when `report_fd` is false, the pipe cannot be made, or the child exits without writing. In
    // `env`, a null value removes a variable from the child's environment and a non-null one
    // replaces it.
    std::string start(std::vector<std::string> argv, const std::vector<std::pair<const char*, const char*>>& env,
                      bool report_fd) {
        // Everything the child needs is prepared here: between fork and exec only async-signal-safe
        // calls are allowed (no setenv, no allocation) while other threads may hold their locks.
        std::vector<std::string> environment;
        // The child's environment starts as this process's own, minus every entry whose name
        // appears in `env`.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view line(*entry);
            // The name is the text before the first '='; an entry without '=' is compared whole,
            // because find returns npos and substr then keeps the full line.
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& change) {
                return line.substr(0, line.find('=')) == change.first;
            });
            if (!replaced) environment.emplace_back(line);
        }
        // Names with a null value were already dropped above and are not added back, so
        // {"DISPLAY", nullptr} leaves the child with no DISPLAY at all.
        for (const auto& [name, value] : env) {
            if (value) environment.push_back(std::string(name) + "=" + value);
        }
        // These pointers point into `environment` and `argv`, which stay alive until execvpe runs;
        // the trailing null ends each list, as exec requires.
        std::vector<char*> envp;
        for (auto& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Opened in the parent so the child only needs dup2; O_CLOEXEC keeps this descriptor out
        // of the new program, while the dup2 copies on fds 1 and 2 lose that flag and stay open.
        const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
        int fds[2] = {-1, -1};
        // If the pipe cannot be made, no child is started and the empty line reads as a failed
        // start.
        if (report_fd && pipe(fds) != 0) return {};
        pid = fork();
        if (pid == 0) {
            // The write end goes to fd 3, where a program started with "-displayfd 3" expects it.
            if (report_fd) dup2(fds[1], 3);
            dup2(null_output, STDOUT_FILENO);
            dup2(null_output, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            // Reached only if exec fails; _exit leaves the forked copy without running the
            // parent's exit handlers or destructors.
            _exit(127);
        }
        close(null_output);
        if (!report_fd) return {};
        // The parent must drop its write end, or read would never see end-of-file if the child
        // exited without writing a line.
        close(fds[1]);
        std::string line;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        return line;
    }

    // Sends SIGTERM and then blocks in waitpid until the child is reaped. Resetting pid makes a
    // second call, such as the one from the destructor after an explicit stop, do nothing.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { stop(); }
};

// A private X display (for the sharing control and X11 capture) and a private session bus.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The bus first: bringing it up clears DISPLAY.
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        // This also sets DBUS_SESSION_BUS_ADDRESS for this process; FakePortal reads that variable
        // when it connects.
        g_test_dbus_up(bus_);
        // Xvfb picks a free display number and writes it to fd 3, so a line "99" becomes DISPLAY
        // ":99".
        const std::string display =
            xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, true);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + display).c_str(), 1);
        // Must come after setenv, because GTK opens whatever DISPLAY names at this point.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    // Xvfb is not stopped here; xvfb_'s destructor ends it when gtest destroys the environment.
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

private:
    Child xvfb_;
    GTestDBus* bus_ = nullptr;
};

// The pointer only exists to run the registration during static initialisation; gtest takes
// ownership of the environment and deletes it.
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// A PipeWire daemon of the test's own, as the portal's stream server.
class PipeWire {
public:
    // The daemon's runtime directory is a fresh temporary one, so its socket "pipewire-0" appears
    // there. DISPLAY and the bus address are removed from its environment, so it does not attach
    // to the test's X display or bus.
    PipeWire() : dir_(g_dir_make_tmp("tesmora-pw-XXXXXX", nullptr)) {
        daemon_.start({"pipewire"},
                      {{"XDG_RUNTIME_DIR", dir_}, {"DISPLAY", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}}, false);
        socket_ = std::string(dir_) + "/pipewire-0";
        // Polls for the socket for at most 200 × 20 ms = 4 s and raises no error; callers learn
        // the outcome through running().
        for (int i = 0; i < 200 && !g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); ++i) g_usleep(20000);
    }
    // The daemon is stopped before its files are removed. Only plain entries directly inside the
    // directory are deleted before the directory itself.
    ~PipeWire() {
        daemon_.stop();
        if (GDir* dir = g_dir_open(dir_, 0, nullptr)) {
            while (const gchar* name = g_dir_read_name(dir)) {
                gchar* file = g_build_filename(dir_, name, nullptr);
                g_remove(file);
                g_free(file);
            }
            g_dir_close(dir);
        }
        g_rmdir(dir_);
        g_free(dir_);
    }
    bool running() const { return g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); }

    // Output of one of PipeWire's command-line tools run against this daemon.
    std::string tool(const std::string& command) const {
        gchar* out = nullptr;
        // Prefixing env points the tool at this daemon's socket; for example, tool("pw-cli ls
        // Node") lists only this daemon's nodes.
        const std::string line = "env XDG_RUNTIME_DIR=" + std::string(dir_) + " " + command;
        // A spawn failure gives an empty string; only the tool's standard output is kept, and its
        // standard error is discarded.
        if (!g_spawn_command_line_sync(line.c_str(), &out, nullptr, nullptr, nullptr)) return {};
        std::string text = out ? out : "";
        g_free(out);
        return text;
    }

    // A fresh client connection to the daemon, as the portal hands out.
    int connect() const {
        // Returns a connected socket, or -1 if the daemon is not listening; the caller owns the
        // descriptor.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    gchar* dir_;
    std::string socket_;
    Child daemon_;
};

// Interface order matters: the code below registers interfaces[0] as ScreenCast and interfaces[1]
// as Session.
constexpr const char* portal_xml = R"(
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>)";

// The default node id Start reports; a session built on it yields a PipeWire source whose "path"
// is "42".
constexpr guint32 screen_node = 42;

// A screen as the compositor offers it: a PipeWire video node (test pictures) that drives itself.
class PipeWireScreen {
public:
    // Must match the node.name in the stream-properties string below, because the node id is found
    // by this name.
    static constexpr const char* node_name = "tesmora-test-screen";

    // The sink gets its own connection to the test daemon, so the node appears there rather than
    // on any other PipeWire instance.
    explicit PipeWireScreen(const PipeWire& pipewire) : fd_(pipewire.connect()) {
        pipeline_ = gst_parse_launch(
            "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! "
            "pipewiresink name=sink mode=provide "
            "stream-properties=\"p,media.class=Video/Source,node.name=tesmora-test-screen,node.driver=true\"",
            nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        g_object_set(sink, "fd", fd_, nullptr);
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        // Its node id, as the portal reports it.
        for (int i = 0; i < 100 && !node_; ++i, g_usleep(50000)) {
            const std::string nodes = pipewire.tool("pw-cli ls Node");
            const auto name = nodes.find(std::string("node.name = \"") + node_name + "\"");
            // Searches back from the node.name line to the nearest "\tid " before it, which is the
            // header of the object that owns that property.
            const auto id = name == std::string::npos ? std::string::npos : nodes.rfind("\tid ", name);
            // stoul reads the digits after "\tid " and stops at the first non-digit, so a header
            // "\tid 35, ..." gives 35.
            if (id != std::string::npos) node_ = static_cast<guint32>(std::stoul(nodes.substr(id + 4)));
        }
    }
    ~PipeWireScreen() {
        // The pipeline is brought down before its PipeWire connection is closed.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        close(fd_);
    }
    guint32 node() const { return node_; }

private:
    int fd_;
    GstElement* pipeline_ = nullptr;
    guint32 node_ = 0;
};

// The desktop portal's ScreenCast interface on its own connection to the private bus. Its picker
// answers every Start with `start_response` (0 chosen, 1 cancelled, 2 failed).
class FakePortal {
public:
    // Uses its own connection to the private bus, so the portal name belongs to a different unique
    // name than the connection used by the code under test.
    FakePortal(guint32 start_response, const PipeWire* pipewire)
        : start_response_(start_response), pipewire_(pipewire) {
        bus_ =
            g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        // `this` is the user data, so the static handlers reach this instance.
        info_ = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, &FakePortal::on_get, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info_->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        // Flag 4 asks the bus not to queue the request; the reply is not checked.
        GVariant* owned =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
    }

    ~FakePortal() {
        // Each id belongs to a Session object registered by a CreateSession call.
        for (guint id : sessions_) g_dbus_connection_unregister_object(bus_, id);
        g_dbus_connection_unregister_object(bus_, registration_);
        // Released before closing: the bus drops a closed connection's names only when it gets to it,
        // and a call routed to the portal meanwhile would fail instead of finding no portal.
        GVariant* released =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (released) g_variant_unref(released);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }

    // With `hold_start`, the picker stays open until `answer_start`.
    bool hold_start = false;
    // Sends the Response for the held Start. Results are built now, so a `node` changed after the
    // Start call is what gets reported.
    void answer_start() { emit_response(held_sender_, held_path_, start_response_, start_results()); }

    // The portal ends the session (the user stopped sharing through the desktop).
    void close_session() {
        // Broadcast on the path from the most recent CreateSession; the portal's own session
        // object stays registered.
        g_dbus_connection_emit_signal(
            bus_, nullptr, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
    }

    // Every method name received, in order, including Session.Close; tests look at the last entry
    // or the whole sequence.
    std::vector<std::string> calls;
    // Filled from the "types" option of SelectSources; it stays 0 if that option is missing.
    guint32 source_types = 0;
    guint32 node = screen_node;  // the stream Start reports

private:
    static std::string escaped_sender(const gchar* sender) {
        // Drops the leading ':' of a unique bus name and turns dots into underscores, so ":1.42"
        // becomes "1_42".
        std::string s = sender + 1;
        for (char& c : s) {
            if (c == '.') c = '_';
        }
        return s;
    }

    // Answers with a request path, then the request's Response signal, as the portal does.
    void respond(GDBusMethodInvocation* invocation, GVariant* options, guint32 code, GVariant* results) {
        const gchar* token = "t";
        // "t" is used when the caller sends no handle_token; "&s" borrows the string from
        // `options` without copying it.
        g_variant_lookup(options, "handle_token", "&s", &token);
        const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
        // For sender ":1.42" and token "t": "/org/freedesktop/portal/desktop/request/1_42/t".
        const std::string path = "/org/freedesktop/portal/desktop/request/" + escaped_sender(sender) + "/" + token;
        // The reply goes out before the Response signal on the same connection, so the caller
        // learns the request path first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        // A null `results` means the picker stays open: `code` is ignored, and the Response waits
        // for answer_start.
        if (!results) {
            held_sender_ = sender;
            held_path_ = path;
            return;
        }
        emit_response(sender, path, code, results);
    }

    void emit_response(const std::string& sender, const std::string& path, guint32 code, GVariant* results) {
        // Sent only to the caller; the new tuple takes in the floating `results`.
        g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    GVariant* start_results() const {
        // A refusal or failure carries no results; success reports one stream, the current `node`,
        // with no properties.
        if (start_response_ != 0) return dict({});
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        g_variant_builder_add(&streams, "(u@a{sv})", node, dict({}));
        return dict({{"streams", g_variant_builder_end(&streams)}});
    }

    // Builds an a{sv} dictionary; an empty list gives an empty dictionary.
    static GVariant* dict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
        return g_variant_builder_end(&builder);
    }

    // Serves both the ScreenCast object and every Session object, and logs each call before it is
    // handled.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        self->calls.emplace_back(method);
        if (g_str_equal(interface, "org.freedesktop.portal.Session")) {
            // Session has only Close, which gets an empty reply here; no Closed signal is sent.
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        const std::string method_name = method;
        // Each ScreenCast method in portal_xml takes its options last, so the final child is
        // always the a{sv}; this is a new reference, released at the end.
        GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        if (method_name == "CreateSession") {
            const gchar* token = "s";
            g_variant_lookup(options, "session_handle_token", "&s", &token);
            // For sender ":1.42" with no session_handle_token: ".../session/1_42/s".
            self->session_ = "/org/freedesktop/portal/desktop/session/" + escaped_sender(sender) + "/" + token;
            static const GDBusInterfaceVTable session_vtable{&FakePortal::on_call, nullptr, nullptr, {}};
            // Each CreateSession registers another Session object; its id is kept so the
            // destructor can unregister it.
            self->sessions_.push_back(g_dbus_connection_register_object(self->bus_, self->session_.c_str(),
                                                                        self->info_->interfaces[1], &session_vtable,
                                                                        self, nullptr, nullptr));
            self->respond(invocation, options, 0,
                          dict({{"session_handle", g_variant_new_string(self->session_.c_str())}}));
        } else if (method_name == "SelectSources") {
            g_variant_lookup(options, "types", "u", &self->source_types);
            self->respond(invocation, options, 0, dict({}));
        } else if (method_name == "Start") {
            // With hold_start, null results make respond() keep the request open instead of
            // answering.
            self->respond(invocation, options, self->start_response_,
                          self->hold_start ? nullptr : self->start_results());
        } else {
            // OpenPipeWireRemote: a real daemon connection when one is given, otherwise one end of
            // a fresh socketpair whose peer is closed at once, which is still a valid descriptor.
            int fd = self->pipewire_ ? self->pipewire_->connect() : -1;
            int pair[2];
            if (fd < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                fd = pair[0];
                close(pair[1]);
            }
            GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
            // Handle 0 is the index of the descriptor in `list`.
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
            g_object_unref(list);
        }
        g_variant_unref(options);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
        // Answers every property read, which here can only be "version", with 4.
        return g_variant_new_uint32(4);
    }

    guint32 start_response_;
    // May be null; OpenPipeWireRemote then hands out a socketpair end.
    const PipeWire* pipewire_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    std::vector<guint> sessions_;
    std::string session_;
    // Set only by a held Start; answer_start sends to them.
    std::string held_sender_, held_path_;
};

// Sets the fake-device setting for one test ("" for real devices).
struct DeviceMode {
    explicit DeviceMode(const char* mode) { setenv("TESMORA_MEDIA_FAKE_DEVICES", mode, 1); }
    // Restores "1" whatever the value was before the test.
    ~DeviceMode() { setenv("TESMORA_MEDIA_FAKE_DEVICES", "1", 1); }
};

struct Automation {
    Automation() { setenv("TESMORA_AUTOMATION", "1", 1); }
    ~Automation() { unsetenv("TESMORA_AUTOMATION"); }
};

// With no arguments, share_control only reports the control's state.
bool control_shown(Harness& h) { return h.call("share_control").at("shown").as_bool(); }

// The id of the first track of a capture reply.
std::string screen_track(const json::value& capture) { return str(capture.at("tracks").as_array().at(0), "id"); }

// True once any "ended" event for `track` has been recorded.
bool ended(const Harness& h, const std::string& track) {
    for (const auto& e : h.events("track", "ended")) {
        if (e.at("track") == track.c_str()) return true;
    }
    return false;
}

}  // namespace

TEST(SharingControl, StopSharingEndsEveryScreenCaptureAsThePlatform) {
    // Pressing the control's buttons is refused without this; see
    // OnlyAutomatedTestsPressItsButtons.
    Automation automation;
    Harness h;
    EXPECT_FALSE(control_shown(h));
    const auto first = screen_track(h.call("get_display_media", {{"video", true}}));
    const auto second = screen_track(h.call("get_display_media", {{"video", true}}));
    const auto camera = str(h.call("get_user_media", {{"video", true}}).at("tracks").as_array().at(0), "id");
    EXPECT_TRUE(control_shown(h));

    h.call("share_control", {{"press", "stop"}});
    ASSERT_TRUE(h.pump_until([&] { return ended(h, first) && ended(h, second); }, 5s));
    EXPECT_FALSE(control_shown(h));
    EXPECT_FALSE(ended(h, camera));  // the camera is no screen share
    // The one local track left is the camera.
    EXPECT_EQ(h.service().counts().local_tracks, 1u);
}

TEST(SharingControl, StaysWhileAnyCaptureRunsAndHideOnlyHidesIt) {
    Automation automation;
    Harness h;
    const auto first = screen_track(h.call("get_display_media", {{"video", true}}));
    const auto second = screen_track(h.call("get_display_media", {{"video", true}}));

    // The page's own stop is not announced, and the other capture keeps the control.
    h.call("track_stop", {{"track", first}});
    // The second capture is still running, so the control stays.
    EXPECT_TRUE(control_shown(h));
    h.call("share_control", {{"press", "hide"}});
    EXPECT_FALSE(control_shown(h));
    // Hiding leaves the second capture running.
    EXPECT_EQ(h.service().counts().local_tracks, 1u);

    // A new capture brings it back; the last stop removes it.
    const auto third = screen_track(h.call("get_display_media", {{"video", true}}));
    EXPECT_TRUE(control_shown(h));
    h.call("track_stop", {{"track", second}});
    h.call("track_stop", {{"track", third}});
    EXPECT_FALSE(control_shown(h));
    // Pumps for 200 ms so any late "ended" event would arrive; stops made by the page raise none.
    h.pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(h.events("track", "ended").empty());
}

TEST(SharingControl, OnlyAutomatedTestsPressItsButtons) {
    Harness h;
    h.call("get_display_media", {{"video", true}});
    // Without Automation, the press fails with NotAllowedError and ends nothing.
    auto refused = h.try_call("share_control", {{"press", "stop"}});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->name(), "NotAllowedError");
    h.pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(h.events("track", "ended").empty());
}

TEST(SharingControl, ReleasingThePageRemovesIt) {
    Automation automation;
    Harness h;
    h.call("get_display_media", {{"video", true}});
    h.call("release_all");
    EXPECT_FALSE(control_shown(h));
}

// One portal handshake on the test's session bus, run to its end (none when it never ends).
std::optional<ScreencastOutcome> screencast_outcome() {
    // A null bus gives no outcome at all.
    GDBusConnection* bus = session_bus();
    if (!bus) return std::nullopt;
    std::optional<ScreencastOutcome> outcome;
    request_screencast(
        bus, [&](ScreencastOutcome o) { outcome = std::move(o); }, [] { return false; });
    // Only pumps the main loop so the handshake's D-Bus replies and signals are delivered.
    Harness pump;
    pump.pump_until([&] { return outcome.has_value(); }, 5s);
    g_object_unref(bus);
    return outcome;
}

// The handshake on its own, for every answer of the picker.
TEST(ScreencastPortal, HandshakeOutcomes) {
    struct Case {
        guint32 start_response;
        const char* error;  // nullptr: a session
    };
    // The picker's answer and the error it should become; 0 leads to a session.
    for (const Case& c : {Case{0, nullptr}, Case{1, "NotAllowedError"}, Case{2, "NotReadableError"}}) {
        SCOPED_TRACE(c.start_response);
        // No PipeWire here, so OpenPipeWireRemote returns a socketpair end, which still satisfies
        // fd >= 0.
        FakePortal portal(c.start_response, nullptr);
        const auto outcome = screencast_outcome();
        ASSERT_TRUE(outcome);
        Harness pump;
        EXPECT_FALSE(outcome->no_portal);
        EXPECT_EQ(portal.source_types, 3u);  // screens and windows
        if (c.error) {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->error->name(), c.error);
            EXPECT_FALSE(outcome->session);
            // The session the refused picker leaves open is closed.
            ASSERT_TRUE(pump.pump_until([&] { return portal.calls.back() == "Close"; }, 5s));
        } else {
            ASSERT_TRUE(outcome->session);
            EXPECT_GE(outcome->session->pipewire_fd(), 0);
            EXPECT_EQ(outcome->session->node(), screen_node);
            GstElement* src = pipewire_source(*outcome->session);
            gchar* path = nullptr;
            gint fd = -1;
            g_object_get(src, "path", &path, "fd", &fd, nullptr);
            // The node id 42 becomes the source's "path" as a decimal string.
            EXPECT_STREQ(path, "42");
            EXPECT_EQ(fd, outcome->session->pipewire_fd());
            g_free(path);
            gst_object_unref(src);
            EXPECT_EQ(portal.calls,
                      (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
        }
    }
}

TEST(ScreencastPortal, ABusWithoutThePortalSaysSo) {
    // No FakePortal exists now; earlier ones released the portal name before closing, so the bus
    // reports the name as unowned.
    const auto outcome = screencast_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->no_portal);
}

// Real devices: the service asks the portal, streams the chosen screen from PipeWire, and ends the
// track when the portal closes the session.
TEST(ScreencastPortal, ServiceCapturesThroughThePortalUntilItClosesTheSession) {
    PipeWire pipewire;
    // A daemon whose socket did not appear within 4 s means the host has no PipeWire.
    if (!pipewire.running()) GTEST_SKIP() << "no PipeWire daemon";
    ensure_gstreamer();
    PipeWireScreen screen(pipewire);
    ASSERT_NE(screen.node(), 0u);
    DeviceMode real("");
    Automation automation;
    // The portal hands out real connections to the test daemon and reports the discovered screen
    // node.
    FakePortal portal(0, &pipewire);
    portal.node = screen.node();
    Harness h;
    const auto capture = h.call("get_display_media", {{"video", true}});
    const auto track = screen_track(capture);
    EXPECT_EQ(str(capture.at("tracks").as_array().at(0), "label"), "Screen");
    EXPECT_TRUE(control_shown(h));

    // The session manager's part: link the screen to the capture's input.
    std::string input;
    // Waits until the capture's input port is listed; the first line is used, as nothing else in
    // this private daemon has inputs.
    ASSERT_TRUE(h.pump_until([&] { return !(input = pipewire.tool("pw-link -i")).empty(); }, 5s));
    input = input.substr(0, input.find('\n'));
    // -L keeps the link after pw-link exits; out_0 is the screen node's output port.
    pipewire.tool("pw-link -L " + std::string(PipeWireScreen::node_name) + ":out_0 " + input);
    h.call("element_attach", {{"element", "screen"}, {"tracks", json::array{json::value(track)}}});
    const auto pictures = [&] {
        const auto sizes = h.events("size", "");
        return !sizes.empty() && sizes.back().at("width").to_number<int>() > 0;
    };
    EXPECT_TRUE(h.pump_until(pictures, 10s)) << "no pictures from the portal stream";
    h.call("element_detach", {{"element", "screen"}});

    // Ends the session from the portal side, as the desktop would when the user stops sharing.
    portal.close_session();
    ASSERT_TRUE(h.pump_until([&] { return ended(h, track); }, 5s));
    EXPECT_FALSE(control_shown(h));
    EXPECT_EQ(h.service().counts().local_tracks, 0u);
    h.pump_until([] { return false; }, 200ms);
    // The service must not send Close for a session the portal already ended.
    EXPECT_EQ(std::count(portal.calls.begin(), portal.calls.end(), "Close"), 0);  // already closed by the portal

    // The page's own stop closes the session it holds.
    const auto again = screen_track(h.call("get_display_media", {{"video", true}}));
    h.call("track_stop", {{"track", again}});
    // Stopping the track from the page closes the session, so Close is the last call the portal
    // sees.
    EXPECT_TRUE(h.pump_until([&] { return portal.calls.back() == "Close"; }, 5s));
}

// The page goes away (a reload) while the picker is open: the late choice opens nothing and its
// session is closed.
TEST(ScreencastPortal, APageGoneWhileThePickerIsOpenGetsNothing) {
    DeviceMode real("");
    Automation automation;
    FakePortal portal(0, nullptr);
    // The picker stays open, so the page can be released before the choice arrives.
    portal.hold_start = true;
    Harness h;
    bool replied = false;
    h.service().handle("get_display_media", {{"video", true}},
                       [&](json::value, std::optional<MediaError>) { replied = true; });
    ASSERT_TRUE(h.pump_until([&] { return !portal.calls.empty() && portal.calls.back() == "Start"; }, 5s));
    h.call("release_all");
    // The late choice arrives after release_all and must lead to Close, with no reply and no
    // track.
    portal.answer_start();
    EXPECT_TRUE(h.pump_until([&] { return portal.calls.back() == "Close"; }, 5s));
    EXPECT_FALSE(replied);
    EXPECT_EQ(h.service().counts().local_tracks, 0u);
    EXPECT_FALSE(control_shown(h));
}

TEST(ScreencastPortal, ServiceRejectsACancelledPickerAndFallsBackWithoutAPortal) {
    DeviceMode real("");
    Harness h;
    {
        // This portal lives only inside this block; its destructor releases the name before the
        // fallback below.
        FakePortal portal(1, nullptr);
        auto cancelled = h.try_call("get_display_media", {{"video", true}});
        ASSERT_TRUE(cancelled.error);
        EXPECT_EQ(cancelled.error->name(), "NotAllowedError");
        EXPECT_EQ(h.service().counts().local_tracks, 0u);
    }
    // Without a portal on the bus the X11 screen is captured.
    const auto capture = h.call("get_display_media", {{"video", true}});
    EXPECT_EQ(str(capture.at("tracks").as_array().at(0), "label"), "Screen");
    EXPECT_EQ(h.service().counts().local_tracks, 1u);
}
