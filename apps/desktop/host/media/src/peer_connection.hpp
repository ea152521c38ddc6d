#pragma once
// One peer connection: a pipeline around the engine's WebRTC element, with the browser semantics
// the page's code relies on (operations run one after another, candidates queued until a remote
// description exists, rollback, track events when the remote side starts or stops sending).
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_error.hpp"
#include "receive_branch.hpp"
#include "send_branch.hpp"
#include "signalling.hpp"
#include "track_source.hpp"
#include "webrtc_names.hpp"

namespace tesmora::media {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    // Events go to the page: name and payload (see the service for the names).
    using Emit = std::function<void(const std::string& name, boost::json::object payload)>;
    // A finished operation: the result value, or the error.
    using Reply = std::function<void(boost::json::value result, std::optional<MediaError> error)>;
    // Tells the owner about a remote track appearing (it keeps the registry of all tracks).
    using TrackRegistry = std::function<void(std::shared_ptr<TrackSource>)>;

    static std::shared_ptr<PeerConnection> create(std::string id, const names::IceConfig& ice, Emit emit,
                                                  TrackRegistry register_track);
    ~PeerConnection();

    const std::string& id() const { return id_; }

    void create_offer(const Reply& reply);
    void create_answer(const Reply& reply);
    void set_local_description(const std::string& type, const std::string& sdp, const Reply& reply);
    void set_remote_description(const std::string& type, const std::string& sdp, const Reply& reply);
    void add_ice_candidate(const boost::json::object& candidate, const Reply& reply);

    // Returns the sender id; throws MediaError.
    std::string add_track(std::shared_ptr<TrackSource> track, std::vector<std::string> stream_ids);
    void remove_track(const std::string& sender_id);
    void replace_track(const std::string& sender_id, std::shared_ptr<TrackSource> track);
    boost::json::array senders() const;

    // Releases the pipeline and every remote track; idempotent.
    void close();
    bool closed() const { return closed_; }

    boost::json::object state_snapshot() const;

private:
    struct Sender {
        std::string id;
        std::shared_ptr<TrackSource> track;
        std::vector<std::string> stream_ids;
        std::string kind;
        std::unique_ptr<SendBranch> branch;  // once negotiated
        std::string mid;
    };
    struct RemoteTrack {
        std::shared_ptr<TrackSource> source;
        std::string stream_id;
        bool receiving = false;
        bool linked = false;
    };
    struct CodecTable {
        int opus = 0, vp8 = 0, twcc = 0;
    };

    PeerConnection(std::string id, Emit emit, TrackRegistry register_track);
    void build(const names::IceConfig& ice);
    void connect_engine_signals();

    // Operations chain: each runs after the previous one finished.
    void enqueue(std::function<void(std::function<void()> done)> op);
    void run_next();

    void link_sender(Sender& sender, int payload_type, int twcc_id);
    void prepare_for_remote_offer(const std::string& sdp);
    void apply_remote_description(SdpType type, const std::string& sdp, const Reply& reply,
                                  const std::function<void()>& done);
    void after_remote_description(const std::string& sdp);
    void after_description();
    void update_sender_mids();
    void add_candidate_now(const boost::json::object& candidate);
    void schedule_negotiation_needed();
    void on_src_pad(GstPad* pad);
    void on_bus_error(GstMessage* message);
    void bind_inbound();
    SendingTracks sending_tracks() const;

    using PromiseDone = std::function<void(const GstStructure* reply, std::optional<MediaError> error)>;
    void call_with_promise(const char* signal, gpointer argument, PromiseDone done);
    void set_description(bool local, SdpType type, const std::string& sdp, PromiseDone done);

    void emit(const std::string& name, boost::json::object payload = {});
    void on_state_notify(const char* property);
    bool check_transport_silence();

    std::string id_;
    Emit emit_;
    TrackRegistry register_track_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    bool bus_watched_ = false;
    guint silence_timer_ = 0;
    bool closed_ = false;

    std::deque<std::function<void(std::function<void()>)>> operations_;
    bool operation_running_ = false;

    Signalling signalling_;
    std::vector<std::unique_ptr<Sender>> senders_;
    int next_sender_ = 1;
    CodecTable codecs_;
    std::map<std::string, RemoteTrack> remote_tracks_;  // by mid
    std::vector<std::unique_ptr<ReceiveBranch>> inbound_;
    bool negotiation_needed_ = false;
    bool negotiation_event_scheduled_ = false;
    std::string ice_connection_ = "new", connection_ = "new", gathering_ = "new";
    gint64 connected_at_ = 0;  // monotonic microseconds of the last change to "connected"
};

}  // namespace tesmora::media
