#pragma once
// One peer connection: a pipeline around the engine's WebRTC element, with the browser semantics
// the page's code relies on (operations run one after another, candidates queued until a remote
// description exists, rollback, track events when the remote side starts or stops sending).
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/json.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media_error.hpp"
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

  static std::shared_ptr<PeerConnection> create(std::string id, const std::vector<names::IceServer>& ice_servers,
                                                Emit emit, TrackRegistry register_track);
  ~PeerConnection();

  const std::string& id() const { return id_; }

  void create_offer(Reply reply);
  void create_answer(Reply reply);
  void set_local_description(const std::string& type, const std::string& sdp, Reply reply);
  void set_remote_description(const std::string& type, const std::string& sdp, Reply reply);
  void add_ice_candidate(const boost::json::object& candidate, Reply reply);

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
    GstElement* appsrc = nullptr;
    GstElement* payloader = nullptr;
    GstPad* webrtc_pad = nullptr;
    int subscription = 0;
    guint ssrc = 0;
    std::string mid;
  };
  struct RemoteTrack {
    std::shared_ptr<TrackSource> source;
    std::string stream_id;
    bool receiving = false;
    bool linked = false;
  };
  // One received RTP stream: decoded on arrival, handed to its track once its section is known
  // (packets may come before the description naming their ssrc).
  struct Inbound {
    guint ssrc = 0;
    std::string kind;
    std::string transceiver_mid;
    struct Slot {
      std::mutex mutex;
      std::shared_ptr<TrackSource> target;
    };
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  };
  struct CodecTable {
    int opus = 0, vp8 = 0, twcc = 0;
  };

  PeerConnection(std::string id, Emit emit, TrackRegistry register_track);
  void build(const std::vector<names::IceServer>& ice_servers);

  // Operations chain: each runs after the previous one finished.
  void enqueue(std::function<void(std::function<void()> done)> op);
  void run_next();

  void link_sender(Sender& sender, int payload_type, int twcc_id);
  void subscribe_sender(Sender& sender);
  void prepare_for_remote_offer(const std::string& sdp);
  void after_remote_description(const std::string& sdp);
  void after_local_description(const std::string& type, const std::string& sdp);
  void update_sender_mids();
  void flush_pending_candidates();
  void add_candidate_now(const boost::json::object& candidate);
  void schedule_negotiation_needed();
  void on_src_pad(GstPad* pad);
  void bind_inbound();
  std::string mid_of_pad(GstPad* pad) const;
  std::vector<unsigned> sending_ssrcs() const;
  std::map<unsigned, std::string> sender_tracks() const;
  std::string mid_for_mline(guint mline) const;

  using PromiseDone = std::function<void(const GstStructure* reply, std::optional<MediaError> error)>;
  void call_with_promise(const char* signal, gpointer argument, PromiseDone done);
  void set_description(bool local, int type, const std::string& sdp, PromiseDone done);

  void emit(const std::string& name, boost::json::object payload = {});
  void on_state_notify(const char* property);
  void watch_transport_silence();

  std::string id_;
  Emit emit_;
  TrackRegistry register_track_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  guint bus_watch_ = 0;
  guint silence_timer_ = 0;
  bool closed_ = false;

  std::deque<std::function<void(std::function<void()>)>> operations_;
  bool operation_running_ = false;

  std::vector<std::unique_ptr<Sender>> senders_;
  int next_sender_ = 1;
  CodecTable codecs_;
  std::map<std::string, RemoteTrack> remote_tracks_;  // by mid
  std::vector<Inbound> inbound_;
  std::string local_sdp_, remote_sdp_;            // as the page and the far side see them
  std::string applied_local_sdp_, applied_local_type_;  // what a rollback returns to
  std::optional<std::string> held_offer_;           // engine text of a local offer awaiting its answer
  std::map<std::string, std::string> engine_text_;  // page text of our last offer/answer -> engine text
  std::string local_type_, remote_type_;
  bool have_remote_description_ = false;
  std::vector<boost::json::object> pending_candidates_;
  std::optional<std::string> dtls_role_;  // fixed by the first completed negotiation
  bool local_offered_ = false;
  bool negotiation_needed_ = false;
  bool negotiation_event_scheduled_ = false;
  std::string signaling_ = "stable", ice_connection_ = "new", connection_ = "new", gathering_ = "new";
  // Monotonic microseconds of the last packet received while connected: written on streaming
  // threads, read on the main loop.
  std::atomic<gint64> last_media_ = 0;
};

}  // namespace tesmora::media
