/*
 * Runs the page's media commands: each JSON command is looked up by name in one static table and
 * dispatched to a handler that answers through its Reply, either at once or later from a capture
 * or connection callback. Capture tracks are owned in `local_tracks_`, tracks received by peer
 * connections are registered in `remote_tracks_`, and connections, analysers and per-element
 * playback keys are kept in maps keyed by string ids. `stop_track` is the one teardown path for a
 * track: it detaches the track from playback, display, analysers and every connection's senders
 * before dropping it, and `end_track` adds the page's "ended" event. Callbacks handed to captures
 * and connections hold a weak pointer to `alive_`. One GLib timeout polls all analysers and
 * removes itself once none remain.
 */
#include "media_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "capture.hpp"
#include "constants.hpp"
#include "display.hpp"
#include "gst_util.hpp"
#include "peer_connection.hpp"
#include "playback.hpp"
#include "screen_capture.hpp"
#include "spectrum.hpp"
#include "track_source.hpp"

namespace json = boost::json;

namespace tesmora::media {
namespace {

// A missing or non-string value throws TypeError; `handle` turns that into a rejected reply before
// the command does anything else.
std::string string_arg(const json::object& args, const char* key) {
    const json::value* v = args.if_contains(key);
    if (!v || !v->is_string()) throw MediaError("TypeError", std::string("missing ") + key);
    return std::string(v->as_string());
}

// Only a JSON boolean counts. `"enabled": "no"` or `"enabled": 0` gives the fallback, just as an
// absent key does.
bool bool_arg(const json::object& args, const char* key, bool fallback) {
    const json::value* v = args.if_contains(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
}

// Any JSON number (signed, unsigned or double) is converted to double; anything else gives the
// fallback.
double number_arg(const json::object& args, const char* key, double fallback) {
    const json::value* v = args.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : fallback;
}

// A description's text; absent for a rollback.
std::string sdp_arg(const json::object& args) {
    // A non-string `sdp` also yields the empty text.
    const json::value* sdp = args.if_contains("sdp");
    return sdp && sdp->is_string() ? std::string(sdp->as_string()) : std::string();
}

// A rectangle {x, y, width, height} in CSS pixels, or nothing (absent, null or malformed).
std::optional<Box> box_value(const json::value* v) {
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    Box box;
    // Each key is paired with the Box member it fills, so one loop checks all four fields the same
    // way.
    for (auto [name, field] : {std::pair{"x", &box.x}, {"y", &box.y}, {"width", &box.width}, {"height", &box.height}}) {
        const json::value* n = o.if_contains(name);
        // A missing or non-numeric field discards the whole rectangle rather than defaulting that
        // field to zero.
        if (!n || !n->is_number()) return std::nullopt;
        *field = n->to_number<double>();
        // Non-finite results are refused too, so a Box that comes out of here always has four
        // finite numbers.
        if (!std::isfinite(*field)) return std::nullopt;
    }
    return box;
}

std::optional<Box> box_arg(const json::object& args, const char* key) { return box_value(args.if_contains(key)); }

// A list of rectangles; malformed entries are skipped and at most `limit` are taken.
std::vector<Box> boxes_arg(const json::object& args, const char* key, std::size_t limit) {
    std::vector<Box> boxes;
    const json::value* v = args.if_contains(key);
    if (!v || !v->is_array()) return boxes;
    for (const json::value& item : v->as_array()) {
        // The limit counts only rectangles kept. With a limit of 2, `[{...good}, "junk",
        // {...good}, {...good}]` keeps the first and third entries and stops before the fourth.
        if (boxes.size() == limit) break;
        if (auto box = box_value(&item)) boxes.push_back(*box);
    }
    return boxes;
}

// A constraint is `true`, `false`, absent, or an object of settings (which means "wanted").
bool wanted(const json::object& args, const char* key) {
    // An absent key or a value that is neither boolean nor object (null, number, string) means
    // "not wanted".
    const json::value* v = args.if_contains(key);
    if (!v) return false;
    if (v->is_bool()) return v->as_bool();
    return v->is_object();
}

// Reads a boolean setting of an audio constraint, plain or as {ideal}/{exact}.
bool audio_setting(const json::object& args, const char* key) {
    // When `audio` is `true` or has no settings, every processing step stays on, so the default is
    // true.
    const json::value* audio = args.if_contains("audio");
    if (!audio || !audio->is_object()) return true;
    const json::value* v = audio->as_object().if_contains(key);
    if (!v) return true;
    if (v->is_bool()) return v->as_bool();
    if (v->is_object()) {
        // `exact` is checked before `ideal`, so `{exact: false, ideal: true}` reads as false. An
        // object with neither key, or with non-boolean values, reads as true.
        for (const char* inner : {"exact", "ideal"}) {
            if (const json::value* b = v->as_object().if_contains(inner); b && b->is_bool()) return b->as_bool();
        }
    }
    return true;
}

// Any policy string other than "relay" leaves every candidate type allowed.
names::IceConfig ice_config_arg(const json::object& args) {
    names::IceConfig config;
    if (const auto* policy = args.if_contains("iceTransportPolicy"); policy && policy->is_string()) {
        config.relay_only = policy->as_string() == "relay";
    }
    auto& servers = config.servers;
    const json::value* list = args.if_contains("iceServers");
    if (!list || !list->is_array()) return config;
    for (const auto& entry : list->as_array()) {
        // Non-object entries are skipped. An object without usable `urls` is still added, with an
        // empty URL list.
        if (!entry.is_object()) continue;
        const auto& e = entry.as_object();
        names::IceServer server;
        if (const auto* urls = e.if_contains("urls")) {
            if (urls->is_string()) server.urls.emplace_back(urls->as_string());
            if (urls->is_array()) {
                for (const auto& u : urls->as_array()) {
                    if (u.is_string()) server.urls.emplace_back(u.as_string());
                }
            }
        }
        if (const auto* u = e.if_contains("username"); u && u->is_string()) server.username = u->as_string();
        if (const auto* c = e.if_contains("credential"); c && c->is_string()) server.credential = c->as_string();
        servers.push_back(std::move(server));
    }
    return config;
}

// Stream and track ids travel to the far side in the session description: like browsers' ids they
// must not repeat across processes.
std::string unique_id() {
    // GLib allocates the string; it is copied into `id` and then freed.
    gchar* uuid = g_uuid_string_random();
    std::string id = uuid;
    g_free(uuid);
    return id;
}

// The shape in which every reply describes a track.
json::object track_json(const TrackSource& track) {
    return {{"id", track.id()}, {"kind", track.kind()}, {"label", track.label()}};
}

// Automated window tests may press the sharing control's buttons through the page.
bool automation_requested() {
    // Only the exact value "1" enables it; "true" or "yes" do not.
    const char* flag = std::getenv("TESMORA_AUTOMATION");
    return flag && std::string_view(flag) == "1";
}

}  // namespace

// `mutex` and `spectrum` are shared pointers because the subscription callback keeps its own
// copies and locks the mutex around each push, while `tick_analysers` reads under the same lock.
// `subscription` is the handle that `unsubscribe` needs when the analyser or its track goes.
struct MediaService::Analyser {
    std::shared_ptr<TrackSource> track;
    int subscription = 0;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<Spectrum> spectrum;
};

MediaService::MediaService(EventSink sink, VideoLayer video) : sink_(std::move(sink)) {
    ensure_gstreamer();
    playback_ = std::make_unique<Playback>();
    // A screen capture ended from outside the page goes through `end_track`, so the page is told.
    screens_ = std::make_unique<ScreenCapture>([this](const std::string& id) { end_track(id); });
    display_ = std::make_unique<Display>(std::move(video), [this](const std::string& element, int width, int height) {
        // The display reports each element's video size as a "size" event.
        emit({{"kind", "size"}, {"element", element}, {"width", width}, {"height", height}});
    });
}

MediaService::~MediaService() {
    *alive_ = false;
    // Tears everything down while the members are still alive. `alive_` itself is destroyed after
    // this body runs, so the weak pointers held by callbacks expire then.
    release_all();
}

void MediaService::warm_up() {
    // The first secure transport generates the process's certificate (several hundred
    // milliseconds); doing it now keeps that delay out of the first call.
    std::thread([] {
        ensure_gstreamer();
        // The element is released as soon as it is made; only its creation matters here.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    }).detach();
}

// Every event goes out under the one name `media_event_name`; the payload's "kind" tells them
// apart. With no sink, events are dropped.
void MediaService::emit(json::object payload) {
    if (sink_) sink_(std::string(media_event_name), std::move(payload));
}

// Local captures are searched before remote tracks. An id in neither map throws NotFoundError.
std::shared_ptr<TrackSource> MediaService::find_track(const std::string& id) const {
    if (auto it = local_tracks_.find(id); it != local_tracks_.end()) return it->second->source();
    if (auto it = remote_tracks_.find(id); it != remote_tracks_.end()) return it->second;
    throw MediaError("NotFoundError", "Unknown track");
}

// A missing "pc" argument throws TypeError from `string_arg`. An unknown id gets the same
// InvalidStateError the page sees for a closed connection.
std::shared_ptr<PeerConnection> MediaService::find_pc(const json::object& args) const {
    auto it = connections_.find(string_arg(args, "pc"));
    if (it == connections_.end()) throw MediaError("InvalidStateError", "The connection is closed");
    return it->second;
}

json::value MediaService::open_capture(const json::object& args) {
    std::vector<CaptureOptions> requests;
    // Requests are ordered audio first, then video, and the reply lists the tracks in that same
    // order.
    if (wanted(args, "audio")) {
        requests.push_back({CaptureKind::microphone, audio_setting(args, "echoCancellation"),
                            audio_setting(args, "noiseSuppression"), audio_setting(args, "autoGainControl")});
    }
    if (wanted(args, "video")) requests.push_back({CaptureKind::camera});
    // `{audio: false, video: false}`, or neither key present, is rejected before any device is
    // touched.
    if (requests.empty()) throw MediaError("TypeError", "At least one of audio and video must be requested");
    // The echo canceller needs the playback probe to exist before the microphone starts.
    if (fake_devices_mode().empty()) playback_->ensure_started();

    // Records the tracks opened so far so a failure can undo them. If the microphone opens and the
    // camera then throws, the microphone track is stopped and the whole call rejects.
    std::vector<std::string> opened;
    json::array tracks;
    try {
        for (const auto& request : requests) {
            const std::string id = unique_id();
            auto alive = std::weak_ptr<bool>(alive_);
            // Invoked when the platform ends the capture, and routed through `end_track` so the
            // page hears "ended".
            auto track = LocalTrack::open(id, request, [this, alive, id] {
                if (alive.lock()) end_track(id);
            });
            // Described before the track is moved into the map.
            tracks.push_back(track_json(*track->source()));
            local_tracks_.emplace(id, std::move(track));
            opened.push_back(id);
        }
    } catch (const CaptureError& e) {
        for (const auto& id : opened) stop_track(id);
        throw MediaError(e.name(), e.what());
    } catch (const std::exception& e) {
        for (const auto& id : opened) stop_track(id);
        throw MediaError("NotReadableError", e.what());
    }
    // The stream id is fresh on each call and is not stored anywhere in the service.
    return json::object{{"stream", unique_id()}, {"tracks", tracks}};
}

// The picker (when the session has a portal) may keep the answer waiting as long as the user likes.
void MediaService::open_display_capture(const Reply& reply) {
    // The id is chosen before the picker opens, so the end callback and the completion use the
    // same id.
    const std::string id = unique_id();
    auto alive = std::weak_ptr<bool>(alive_);
    screens_->open(
        id,
        [this, alive, id] {
            if (alive.lock()) end_track(id);
        },
        [this, id, reply](std::unique_ptr<LocalTrack> track, std::optional<CaptureError> error) {
            // On failure nothing is stored and the reply rejects with the capture's error name.
            if (error) return reply(nullptr, MediaError(error->name(), error->what()));
            json::array tracks{track_json(*track->source())};
            // Stored only on success, under the id chosen before the picker opened.
            local_tracks_.emplace(id, std::move(track));
            reply(json::object{{"stream", unique_id()}, {"tracks", tracks}}, std::nullopt);
        });
}

// The platform ended a track (device gone, capture stopped from outside the page): unlike the
// page's own stop, this is announced.
void MediaService::end_track(const std::string& id) {
    // Unlike `track_stop`, this runs for any id and always emits the event.
    stop_track(id);
    emit({{"kind", "track"}, {"type", "ended"}, {"track", id}});
}

// Consumers are detached first (playback, display, analysers, connection senders), and only then
// is a local capture stopped and dropped. An unknown id is harmless because every step simply
// finds nothing to do.
void MediaService::stop_track(const std::string& id) {
    playback_->detach_track(id);
    display_->detach_track(id);
    // Every analyser on this track is unsubscribed and erased, not just the first one found.
    for (auto it = analysers_.begin(); it != analysers_.end();) {
        if (it->second->track->id() == id) {
            it->second->track->unsubscribe(it->second->subscription);
            it = analysers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [pc_id, pc] : connections_) {
        // Senders are matched by their reported track id. A matching sender keeps its slot but is
        // given no track, so its section stays in the session.
        const json::array senders = pc->senders();
        for (const auto& sender : senders) {
            const auto& s = sender.as_object();
            if (s.at("track").is_string() && s.at("track").as_string() == id)
                pc->replace_track(std::string(s.at("id").as_string()), nullptr);
        }
    }
    if (auto it = local_tracks_.find(id); it != local_tracks_.end()) {
        it->second->stop();
        local_tracks_.erase(it);
    }
    // Also forgets the id in screen capture, which matters for display tracks.
    screens_->forget(id);
    remote_tracks_.erase(id);
}

// Every command the service answers, by name; the host allows exactly these.
const std::map<std::string_view, MediaService::Handler>& MediaService::commands() {
    // Built once on first use; each entry maps a command name to the member handler that `handle`
    // calls.
    static const std::map<std::string_view, Handler> table{
        {"get_user_media", &MediaService::get_user_media},
        {"get_display_media", &MediaService::get_display_media},
        {"track_set_enabled", &MediaService::track_set_enabled},
        {"track_stop", &MediaService::track_stop},
        {"pc_create", &MediaService::pc_create},
        {"pc_create_offer", &MediaService::pc_create_offer},
        {"pc_create_answer", &MediaService::pc_create_answer},
        {"pc_set_local_description", &MediaService::pc_set_local_description},
        {"pc_set_remote_description", &MediaService::pc_set_remote_description},
        {"pc_add_ice_candidate", &MediaService::pc_add_ice_candidate},
        {"pc_add_track", &MediaService::pc_add_track},
        {"pc_remove_track", &MediaService::pc_remove_track},
        {"pc_replace_track", &MediaService::pc_replace_track},
        {"pc_get_senders", &MediaService::pc_get_senders},
        {"pc_close", &MediaService::pc_close},
        {"analyser_start", &MediaService::analyser_start},
        {"analyser_stop", &MediaService::analyser_stop},
        {"element_attach", &MediaService::element_attach},
        {"element_set_muted", &MediaService::element_set_muted},
        {"element_detach", &MediaService::element_detach},
        {"element_layout", &MediaService::element_layout},
        {"release_all", &MediaService::release_all_command},
        {"share_control", &MediaService::share_control},
    };
    return table;
}

const std::vector<std::string>& media_command_names() {
    // Derived from the same table that `handle` dispatches on, so the allowed names and the
    // answered names cannot differ. They come out in the map's sorted order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, handler] : MediaService::commands()) out.emplace_back(name);
        return out;
    }();
    return names;
}

// Errors thrown while a handler runs synchronously become a rejected reply: a MediaError keeps its
// name, any other exception becomes OperationError. Handlers that answer later report their own
// errors through `reply`.
void MediaService::handle(const std::string& command, const json::object& args, const Reply& reply) {
    try {
        const auto it = commands().find(command);
        if (it == commands().end()) throw MediaError("NotSupportedError", "Unknown media command " + command);
        (this->*(it->second))(args, reply);
    } catch (const MediaError& e) {
        reply(nullptr, e);
    } catch (const std::exception& e) {
        reply(nullptr, MediaError("OperationError", e.what()));
    }
}

// ---- tracks ----

void MediaService::get_user_media(const json::object& args, const Reply& reply) {
    reply(open_capture(args), std::nullopt);
}

// The page's display constraints are not read; the picker decides what is shared.
void MediaService::get_display_media(const json::object&, const Reply& reply) { open_display_capture(reply); }

void MediaService::track_set_enabled(const json::object& args, const Reply& reply) {
    // `enabled` defaults to true when it is missing or not a boolean.
    find_track(string_arg(args, "track"))->set_enabled(bool_arg(args, "enabled", true));
    reply(nullptr, std::nullopt);
}

void MediaService::track_stop(const json::object& args, const Reply& reply) {
    const auto id = string_arg(args, "track");
    // Stopping an unknown or already stopped track still resolves, so repeated stops are not
    // errors.
    if (local_tracks_.contains(id) || remote_tracks_.contains(id)) stop_track(id);
    reply(nullptr, std::nullopt);
}

// ---- peer connections ----

void MediaService::pc_create(const json::object& args, const Reply& reply) {
    // `next_id_` is shared with analysers, so ids interleave, e.g. pc1, a2, pc3.
    const std::string id = "pc" + std::to_string(next_id_++);
    auto alive = std::weak_ptr<bool>(alive_);
    auto pc = PeerConnection::create(
        id, ice_config_arg(args),
        [this, alive, id](const std::string& name, json::object payload) {
            if (!alive.lock()) return;
            // A remote track ended by its connection is torn down here and announced as the same
            // "ended" event that platform-ended captures produce.
            if (name == "trackended") {
                const std::string track(payload.at("track").as_string());
                stop_track(track);
                emit({{"kind", "track"}, {"type", "ended"}, {"track", track}});
                return;
            }
            // Mute events are relabelled as track events; the connection's payload (track and
            // streams) is kept as it is.
            if (name == "trackmute") {
                payload["kind"] = "track";
                payload["type"] = "mute";
                emit(std::move(payload));
                return;
            }
            // Every other connection event is tagged with the connection's id so the page can
            // route it.
            payload["kind"] = "pc";
            payload["pc"] = id;
            payload["type"] = name;
            const bool failed = name == "connectionstatechange" && payload.at("state") == "failed";
            emit(std::move(payload));
            // A failed connection is never revived; its pipeline and remote tracks go now.
            if (failed) {
                // The close is deferred to the main loop instead of running inside this event
                // callback. The closed connection stays in `connections_` until `pc_close` or
                // `release_all`, and its later operations reject as closed.
                run_on_main([this, alive, id] {
                    if (!alive.lock()) return;
                    if (auto it = connections_.find(id); it != connections_.end()) it->second->close();
                });
            }
        },
        [this](std::shared_ptr<TrackSource> track) { remote_tracks_[track->id()] = std::move(track); });
    connections_.emplace(id, pc);
    reply(json::object{{"pc", id}}, std::nullopt);
}

// The offer is produced later, in order, from the connection's operation queue, and that queue
// calls `reply`.
void MediaService::pc_create_offer(const json::object& args, const Reply& reply) { find_pc(args)->create_offer(reply); }

void MediaService::pc_create_answer(const json::object& args, const Reply& reply) {
    find_pc(args)->create_answer(reply);
}

void MediaService::pc_set_local_description(const json::object& args, const Reply& reply) {
    // The type name is checked inside the connection; an unknown one rejects there with TypeError.
    find_pc(args)->set_local_description(string_arg(args, "type"), sdp_arg(args), reply);
}

void MediaService::pc_set_remote_description(const json::object& args, const Reply& reply) {
    find_pc(args)->set_remote_description(string_arg(args, "type"), sdp_arg(args), reply);
}

void MediaService::pc_add_ice_candidate(const json::object& args, const Reply& reply) {
    auto pc = find_pc(args);
    const json::value* candidate = args.if_contains("candidate");
    // A missing or non-object candidate becomes an empty object, which the connection treats like
    // the end-of-candidates marker.
    pc->add_ice_candidate(candidate && candidate->is_object() ? candidate->as_object() : json::object{}, reply);
}

void MediaService::pc_add_track(const json::object& args, const Reply& reply) {
    auto pc = find_pc(args);
    // Non-string stream ids are dropped silently.
    std::vector<std::string> streams;
    if (const auto* list = args.if_contains("streams"); list && list->is_array()) {
        for (const auto& s : list->as_array()) {
            if (s.is_string()) streams.emplace_back(s.as_string());
        }
    }
    // An unknown track throws NotFoundError before the connection gains a sender.
    const auto sender = pc->add_track(find_track(string_arg(args, "track")), streams);
    reply(json::object{{"sender", sender}}, std::nullopt);
}

void MediaService::pc_remove_track(const json::object& args, const Reply& reply) {
    find_pc(args)->remove_track(string_arg(args, "sender"));
    reply(nullptr, std::nullopt);
}

void MediaService::pc_replace_track(const json::object& args, const Reply& reply) {
    auto pc = find_pc(args);
    const json::value* track = args.if_contains("track");
    pc->replace_track(string_arg(args, "sender"),
                      track && track->is_string() ? find_track(std::string(track->as_string())) : nullptr);
    reply(nullptr, std::nullopt);
}

void MediaService::pc_get_senders(const json::object& args, const Reply& reply) {
    reply(find_pc(args)->senders(), std::nullopt);
}

void MediaService::pc_close(const json::object& args, const Reply& reply) {
    // The connection is erased before it is closed. Closing emits "trackended" for its remote
    // tracks, and the handler above calls `stop_track`, which walks `connections_`; erasing first
    // keeps the closing connection out of that walk. An unknown id still resolves.
    auto it = connections_.find(string_arg(args, "pc"));
    if (it != connections_.end()) {
        auto pc = it->second;
        connections_.erase(it);
        pc->close();
    }
    reply(nullptr, std::nullopt);
}

// ---- analysis ----

void MediaService::analyser_start(const json::object& args, const Reply& reply) {
    auto track = find_track(string_arg(args, "track"));
    SpectrumSettings settings;
    // The defaults are the Web Audio AnalyserNode defaults. A fractional fftSize is truncated
    // before validation, so 2048.9 is checked as 2048.
    settings.fft_size = static_cast<int>(number_arg(args, "fftSize", 2048));
    settings.smoothing = number_arg(args, "smoothingTimeConstant", 0.8);
    settings.min_decibels = number_arg(args, "minDecibels", -100);
    settings.max_decibels = number_arg(args, "maxDecibels", -30);
    if (!valid_fft_size(settings.fft_size)) throw MediaError("IndexSizeError", "Invalid FFT size");
    auto analyser = std::make_unique<Analyser>();
    analyser->track = track;
    analyser->spectrum = std::make_shared<Spectrum>(settings);
    auto mutex = analyser->mutex;
    auto spectrum = analyser->spectrum;
    // Runs for each sample the track delivers. Signed 16-bit samples are scaled by 1/32768 into
    // [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5. The lock covers only the push into the
    // spectrum.
    analyser->subscription = track->subscribe([mutex, spectrum](GstSample* sample) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        // A sample with no buffer, or one that cannot be mapped, is skipped.
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        const auto* samples = reinterpret_cast<const gint16*>(map.data);
        // An odd trailing byte, if any, is ignored.
        const std::size_t count = map.size / sizeof(gint16);
        std::vector<float> floats(count);
        for (std::size_t i = 0; i < count; ++i) floats[i] = static_cast<float>(samples[i]) / 32768.0f;
        gst_buffer_unmap(buffer, &map);
        std::lock_guard lock(*mutex);
        spectrum->push(floats.data(), floats.size());
    });
    const std::string id = "a" + std::to_string(next_id_++);
    analysers_.emplace(id, std::move(analyser));
    // One timer serves every analyser. It is created with the first analyser and lives until a
    // tick finds the map empty.
    if (!analyser_timer_) {
        analyser_timer_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(limits::analyser_interval.count()),
            [](gpointer self) -> gboolean {
                auto* service = static_cast<MediaService*>(self);
                if (service->analysers_.empty()) {
                    // Zeroing the id lets the next `analyser_start` create a fresh timer.
                    service->analyser_timer_ = 0;
                    return G_SOURCE_REMOVE;
                }
                service->tick_analysers();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
    }
    reply(json::object{{"analyser", id}}, std::nullopt);
}

void MediaService::analyser_stop(const json::object& args, const Reply& reply) {
    // An unknown analyser id still resolves.
    if (auto it = analysers_.find(string_arg(args, "analyser")); it != analysers_.end()) {
        it->second->track->unsubscribe(it->second->subscription);
        analysers_.erase(it);
    }
    reply(nullptr, std::nullopt);
}

// ---- media elements ----

void MediaService::element_attach(const json::object& args, const Reply& reply) {
    const std::string element = string_arg(args, "element");
    const bool muted = bool_arg(args, "muted", false);
    const bool play_audio = bool_arg(args, "audio", true);
    // Attaching replaces whatever the element had: old playback keys are detached and its display
    // stopped first. `operator[]` creates an empty entry for a new element, and the next line
    // erases it.
    for (const auto& key : element_keys_[element]) playback_->detach(key);
    element_keys_.erase(element);
    display_->stop(element);
    if (const auto* list = args.if_contains("tracks"); list && list->is_array()) {
        bool showing = false;
        for (const auto& t : list->as_array()) {
            if (!t.is_string()) continue;
            auto track = find_track(std::string(t.as_string()));
            // Each audio track gets its own playback key, element and track id joined by "/", e.g.
            // "v1/abc". With `audio: false`, audio tracks are skipped entirely.
            if (track->kind() == "audio" && play_audio) {
                const std::string key = element + "/" + track->id();
                playback_->attach(key, track, muted);
                element_keys_[element].push_back(key);
            } else if (track->kind() == "video" && !showing) {
                display_->attach(element, track);
                showing = true;
            }
        }
    }
    reply(nullptr, std::nullopt);
}

void MediaService::element_set_muted(const json::object& args, const Reply& reply) {
    const std::string element = string_arg(args, "element");
    // `muted` defaults to false when missing, so a bare call unmutes.
    for (const auto& key : element_keys_[element]) playback_->set_muted(key, bool_arg(args, "muted", false));
    reply(nullptr, std::nullopt);
}

void MediaService::element_detach(const json::object& args, const Reply& reply) {
    const std::string element = string_arg(args, "element");
    for (const auto& key : element_keys_[element]) playback_->detach(key);
    element_keys_.erase(element);
    // Unlike attach, which calls `stop`, this fully detaches the element from the display.
    display_->detach(element);
    reply(nullptr, std::nullopt);
}

void MediaService::element_layout(const json::object& args, const Reply& reply) {
    ElementLayout layout;
    // A malformed box or clip becomes "none" instead of rejecting the call.
    layout.box = box_arg(args, "box");
    layout.clip = box_arg(args, "clip");
    if (const auto* fit = args.if_contains("fit"); fit && fit->is_string()) layout.fit = parse_fit(fit->as_string());
    // Clamped before the int cast so huge inputs cannot overflow: 3e9 becomes 1000000.
    layout.stack = static_cast<int>(std::clamp(number_arg(args, "stack", 0), -1e6, 1e6));
    layout.holes = boxes_arg(args, "holes", limits::max_video_holes);
    // The element name is read last, so a missing name rejects the call after parsing and no
    // layout is applied.
    display_->set_layout(string_arg(args, "element"), layout);
    reply(nullptr, std::nullopt);
}

// ---- the whole service ----

void MediaService::release_all_command(const json::object&, const Reply& reply) {
    release_all();
    reply(nullptr, std::nullopt);
}

void MediaService::share_control(const json::object& args, const Reply& reply) {
    // Refused unless the process was started with TESMORA_AUTOMATION=1.
    if (!automation_requested()) throw MediaError("NotAllowedError", "Only automated tests drive the sharing control");
    if (const json::value* press = args.if_contains("press"); press && press->is_string()) {
        screens_->control().press(press->as_string());
    }
    // Reports whether the sharing control is showing, after any press.
    reply(json::object{{"shown", screens_->control().shown()}}, std::nullopt);
}

void MediaService::tick_analysers() {
    // Each tick sends one "analyser" event per analyser, carrying its byte frequency data.
    for (const auto& [id, analyser] : analysers_) {
        std::vector<std::uint8_t> data;
        {
            // The copy is taken under the same lock the sample callback uses; encoding happens
            // after the lock is released.
            std::lock_guard lock(*analyser->mutex);
            data = analyser->spectrum->byte_frequency_data();
        }
        // The base64 text is freed once the JSON payload has its own copy.
        gchar* encoded = g_base64_encode(data.data(), data.size());
        emit({{"kind", "analyser"}, {"analyser", id}, {"data", encoded}});
        g_free(encoded);
    }
}

void MediaService::release_all() {
    // Connections are moved out first so that `stop_track`, reached through "trackended" events
    // during each close, walks an empty `connections_`.
    auto connections = std::move(connections_);
    // A moved-from map is valid but its contents are unspecified, so it is cleared explicitly.
    connections_.clear();
    for (auto& [id, pc] : connections) pc->close();
    for (auto& [id, analyser] : analysers_) analyser->track->unsubscribe(analyser->subscription);
    analysers_.clear();
    // The timer is removed by id, so a later `analyser_start` creates a new one.
    if (analyser_timer_) g_source_remove(analyser_timer_);
    analyser_timer_ = 0;
    for (auto& [element, keys] : element_keys_) {
        for (const auto& key : keys) playback_->detach(key);
    }
    element_keys_.clear();
    if (display_) display_->clear();
    // Local captures are stopped only after every consumer (connections, analysers, playback,
    // display) has let go of them.
    for (auto& [id, track] : local_tracks_) track->stop();
    local_tracks_.clear();
    if (screens_) screens_->reset();
    remote_tracks_.clear();
    if (playback_) playback_->stop();
}

MediaService::Counts MediaService::counts() const {
    // Each count is the size of the matching map, plus the playback inputs and displays reported
    // by those objects.
    return {connections_.size(),      local_tracks_.size(), remote_tracks_.size(),
            playback_->input_count(), analysers_.size(),    display_->count()};
}

}  // namespace tesmora::media
