#pragma once
// The native media service behind the command bridge: capture tracks, peer connections, audio
// playback per media element, analysers and video drawn at the page's video elements. Every
// command and event is JSON; the host forwards commands "plugin:media|<name>" here and delivers
// events to the page.
// Everything runs on the main thread; engine threads hand their results over to it.
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display.hpp"
#include "media_error.hpp"

namespace tesmora::media {

class LocalTrack;
class PeerConnection;
class Playback;
class TrackSource;
class Spectrum;
class ScreenCapture;

// Command names the service answers, without the "plugin:media|" prefix.
const std::vector<std::string>& media_command_names();
inline constexpr std::string_view media_command_prefix = "plugin:media|";
inline constexpr std::string_view media_event_name = "tesmora://media";

class MediaService {
public:
    using EventSink = std::function<void(const std::string& event, const boost::json::value& payload)>;
    using Reply = std::function<void(boost::json::value result, std::optional<MediaError> error)>;

    // Video is drawn into `video` (without an overlay it is only measured).
    explicit MediaService(EventSink sink, VideoLayer video = {});
    ~MediaService();
    MediaService(const MediaService&) = delete;
    MediaService& operator=(const MediaService&) = delete;

    // Runs one command (name without prefix); the reply may come later, always on the main thread.
    void handle(const std::string& command, const boost::json::object& args, const Reply& reply);

    // Releases every connection, capture, playback input and analyser (page reload, window close).
    void release_all();

    // Starts the costly one-time set-up of the secure transport in the background.
    static void warm_up();

    struct Counts {
        std::size_t connections, local_tracks, remote_tracks, playback_inputs, analysers, displays;
    };
    Counts counts() const;

private:
    friend const std::vector<std::string>& media_command_names();
    using Handler = void (MediaService::*)(const boost::json::object& args, const Reply& reply);
    static const std::map<std::string_view, Handler>& commands();

    void get_user_media(const boost::json::object& args, const Reply& reply);
    void get_display_media(const boost::json::object& args, const Reply& reply);
    void track_set_enabled(const boost::json::object& args, const Reply& reply);
    void track_stop(const boost::json::object& args, const Reply& reply);
    void pc_create(const boost::json::object& args, const Reply& reply);
    void pc_create_offer(const boost::json::object& args, const Reply& reply);
    void pc_create_answer(const boost::json::object& args, const Reply& reply);
    void pc_set_local_description(const boost::json::object& args, const Reply& reply);
    void pc_set_remote_description(const boost::json::object& args, const Reply& reply);
    void pc_add_ice_candidate(const boost::json::object& args, const Reply& reply);
    void pc_add_track(const boost::json::object& args, const Reply& reply);
    void pc_remove_track(const boost::json::object& args, const Reply& reply);
    void pc_replace_track(const boost::json::object& args, const Reply& reply);
    void pc_get_senders(const boost::json::object& args, const Reply& reply);
    void pc_close(const boost::json::object& args, const Reply& reply);
    void analyser_start(const boost::json::object& args, const Reply& reply);
    void analyser_stop(const boost::json::object& args, const Reply& reply);
    void element_attach(const boost::json::object& args, const Reply& reply);
    void element_set_muted(const boost::json::object& args, const Reply& reply);
    void element_detach(const boost::json::object& args, const Reply& reply);
    void element_layout(const boost::json::object& args, const Reply& reply);
    void release_all_command(const boost::json::object& args, const Reply& reply);
    void share_control(const boost::json::object& args, const Reply& reply);

    struct Analyser;
    std::shared_ptr<TrackSource> find_track(const std::string& id) const;
    std::shared_ptr<PeerConnection> find_pc(const boost::json::object& args) const;
    boost::json::value open_capture(const boost::json::object& args);
    void open_display_capture(const Reply& reply);
    void stop_track(const std::string& id);
    void end_track(const std::string& id);
    void emit(boost::json::object payload);
    void tick_analysers();

    EventSink sink_;
    std::unique_ptr<Playback> playback_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<ScreenCapture> screens_;
    std::map<std::string, std::unique_ptr<LocalTrack>> local_tracks_;
    std::map<std::string, std::shared_ptr<TrackSource>> remote_tracks_;
    std::map<std::string, std::shared_ptr<PeerConnection>> connections_;
    std::map<std::string, std::unique_ptr<Analyser>> analysers_;
    std::map<std::string, std::vector<std::string>> element_keys_;  // element -> playback keys
    unsigned analyser_timer_ = 0;
    int next_id_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tesmora::media
