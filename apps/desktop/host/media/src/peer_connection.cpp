#include "peer_connection.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>

#include <cstdlib>

#include "constants.hpp"
#include "gst_util.hpp"
#include "sdp.hpp"

namespace json = boost::json;

namespace tesmora::media {
namespace {

int counter() {
  static int next = 0;
  return ++next;
}

std::string error_text(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return {};
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error ? error->message : "failed";
  if (error) g_error_free(error);
  return text;
}

GstCaps* rtp_caps(const std::string& kind, int payload_type, int twcc_id, guint ssrc = 0) {
  const bool audio = kind == "audio";
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, kind.c_str(), "encoding-name",
                                      G_TYPE_STRING, audio ? "OPUS" : "VP8", "payload", G_TYPE_INT, payload_type,
                                      "clock-rate", G_TYPE_INT, audio ? 48000 : 90000, nullptr);
  if (audio) gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", nullptr);
  if (ssrc) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (twcc_id > 0) {
    const std::string field = "extmap-" + std::to_string(twcc_id);
    gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, std::string(sdp::twcc_extension_uri).c_str(), nullptr);
  }
  // Browsers expect feedback support on video: keyframe requests and retransmission asks.
  if (!audio) {
    gst_caps_set_simple(caps, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                        "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                        nullptr);
  } else {
    gst_caps_set_simple(caps, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return caps;
}

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::create(std::string id, const std::vector<names::IceServer>& ice_servers,
                                                       Emit emit, TrackRegistry register_track) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(id), std::move(emit), std::move(register_track)));
  pc->build(ice_servers);
  return pc;
}

PeerConnection::PeerConnection(std::string id, Emit emit, TrackRegistry register_track)
    : id_(std::move(id)), emit_(std::move(emit)), register_track_(std::move(register_track)) {}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::build(const std::vector<names::IceServer>& ice_servers) {
  ensure_gstreamer();
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = make_element("webrtcbin");
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  const auto servers = names::engine_ice_servers(ice_servers);
  if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
  }
  gst_bin_add(GST_BIN(pipeline_), webrtc_);

  // Signal handlers get a weak reference: engine threads may outlive a closed connection.
  auto* weak = new std::weak_ptr<PeerConnection>(shared_from_this());
  auto destroy_weak = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<PeerConnection>*>(data); };
  g_signal_connect_data(
      webrtc_, "on-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto weak = *static_cast<std::weak_ptr<PeerConnection>*>(data);
        std::string text = candidate ? candidate : "";
        run_on_main([weak, mline, text] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          json::object c{{"candidate", text}, {"sdpMLineIndex", mline}, {"sdpMid", self->mid_for_mline(mline)}};
          self->emit("icecandidate", {{"candidate", c}});
        });
      }),
      weak, destroy_weak, GConnectFlags{});
  for (const char* property : {"signaling-state", "ice-connection-state", "connection-state", "ice-gathering-state"}) {
    const std::string detailed = std::string("notify::") + property;
    auto* weak_copy = new std::weak_ptr<PeerConnection>(shared_from_this());
    g_signal_connect_data(
        webrtc_, detailed.c_str(),
        G_CALLBACK(+[](GstElement*, GParamSpec* spec, gpointer data) {
          auto weak = *static_cast<std::weak_ptr<PeerConnection>*>(data);
          std::string name = spec->name;
          run_on_main([weak, name] {
            if (auto self = weak.lock()) self->on_state_notify(name.c_str());
          });
        }),
        weak_copy, destroy_weak, GConnectFlags{});
  }
  auto* weak_pad = new std::weak_ptr<PeerConnection>(shared_from_this());
  g_signal_connect_data(
      webrtc_, "pad-added",
      G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        auto weak = *static_cast<std::weak_ptr<PeerConnection>*>(data);
        // Hold the data until the main thread has linked the decoder; an unlinked pad would
        // stop the shared transport's streaming thread with a not-linked error.
        const gulong block = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                               [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
                                               nullptr, nullptr);
        gst_object_ref(pad);
        run_on_main([weak, pad, block] {
          if (auto self = weak.lock(); self && !self->closed_) self->on_src_pad(pad);
          gst_pad_remove_probe(pad, block);
          gst_object_unref(pad);
        });
      }),
      weak_pad, destroy_weak, GConnectFlags{});

  GstBus* bus = gst_element_get_bus(pipeline_);
  auto* weak_bus = new std::weak_ptr<PeerConnection>(shared_from_this());
  bus_watch_ = gst_bus_add_watch_full(
      bus, G_PRIORITY_DEFAULT,
      [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
        auto self = static_cast<std::weak_ptr<PeerConnection>*>(data)->lock();
        if (!self || self->closed_) return G_SOURCE_CONTINUE;
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        g_warning("media: connection %s failed: %s (%s)", self->id_.c_str(), error ? error->message : "?", debug ? debug : "");
        if (error) g_error_free(error);
        g_free(debug);
        if (self->connection_ != "failed") {
          self->connection_ = "failed";
          self->emit("connectionstatechange", {{"state", "failed"}});
        }
        return G_SOURCE_CONTINUE;
      },
      weak_bus, [](gpointer data) { delete static_cast<std::weak_ptr<PeerConnection>*>(data); });
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw MediaError("OperationError", "Could not start the connection");
  }
  watch_transport_silence();
}

// ---- operations chain ----

void PeerConnection::enqueue(std::function<void(std::function<void()> done)> op) {
  operations_.push_back(std::move(op));
  if (!operation_running_) run_next();
}

void PeerConnection::run_next() {
  if (operations_.empty()) {
    operation_running_ = false;
    return;
  }
  operation_running_ = true;
  auto op = std::move(operations_.front());
  operations_.pop_front();
  std::weak_ptr<PeerConnection> weak = shared_from_this();
  op([weak] {
    if (auto self = weak.lock()) run_on_main([weak] {
        if (auto s = weak.lock()) s->run_next();
      });
  });
}

void PeerConnection::call_with_promise(const char* signal, gpointer argument, PromiseDone done) {
  struct Pending {
    std::weak_ptr<PeerConnection> weak;
    PromiseDone done;
  };
  auto* pending = new Pending{shared_from_this(), std::move(done)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
        const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
        GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
        auto weak = pending->weak;
        auto done = pending->done;
        run_on_main([weak, done, copy, replied] {
          auto self = weak.lock();
          std::optional<MediaError> error;
          if (!self || self->closed_) {
            error = MediaError("InvalidStateError", "The connection is closed");
          } else if (!replied) {
            error = MediaError("OperationError", "The operation was interrupted");
          } else if (auto text = error_text(copy); !text.empty()) {
            error = MediaError("InvalidStateError", text);
          }
          done(error ? nullptr : copy, error);
          if (copy) gst_structure_free(copy);
        });
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  if (argument) {
    g_signal_emit_by_name(webrtc_, signal, argument, promise);
  } else {
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
  }
  gst_promise_unref(promise);
}

// ---- offer / answer ----

void PeerConnection::create_offer(Reply reply) {
  enqueue([this, reply](std::function<void()> done) {
    if (closed_) {
      reply(nullptr, MediaError("InvalidStateError", "The connection is closed"));
      return done();
    }
    try {
      for (auto& sender : senders_) {
        if (sender->webrtc_pad || !sender->track) continue;
        const int pt = sender->kind == "audio" ? (codecs_.opus ? codecs_.opus : limits::opus_payload_type)
                                               : (codecs_.vp8 ? codecs_.vp8 : limits::vp8_payload_type);
        link_sender(*sender, pt, codecs_.twcc ? codecs_.twcc : limits::twcc_extension_id);
      }
    } catch (const std::exception& e) {
      reply(nullptr, MediaError("OperationError", e.what()));
      return done();
    }
    call_with_promise("create-offer", nullptr, [this, reply, done](const GstStructure* result, std::optional<MediaError> error) {
      GstWebRTCSessionDescription* offer = nullptr;
      if (!error && result) gst_structure_get(result, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
      if (!offer) {
        reply(nullptr, error ? *error : MediaError("OperationError", "Could not create an offer"));
        return done();
      }
      gchar* text = gst_sdp_message_as_text(offer->sdp);
      std::string engine = text;
      g_free(text);
      // In a re-offer the engine can name, for a section that first came in a far offer, a DTLS
      // role other than the one this connection holds; the far side's answer then clashes with
      // it. Every section shares the one bundled transport: each states the role we hold.
      if (dtls_role_) engine = sdp::rewrite_setup_role(engine, *dtls_role_);
      gst_webrtc_session_description_free(offer);
      const std::string page = sdp::name_msid_tracks(sdp::true_directions(engine, sending_ssrcs(), nullptr), sender_tracks());
      engine_text_ = {{page, engine}};
      reply(json::object{{"type", "offer"}, {"sdp", page}}, std::nullopt);
      done();
    });
  });
}

void PeerConnection::create_answer(Reply reply) {
  enqueue([this, reply](std::function<void()> done) {
    if (signaling_ != "have-remote-offer") {
      reply(nullptr, MediaError("InvalidStateError", "No remote offer to answer"));
      return done();
    }
    call_with_promise("create-answer", nullptr, [this, reply, done](const GstStructure* result, std::optional<MediaError> error) {
      GstWebRTCSessionDescription* answer = nullptr;
      if (!error && result) gst_structure_get(result, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      if (!answer) {
        reply(nullptr, error ? *error : MediaError("OperationError", "Could not create an answer"));
        return done();
      }
      gchar* text = gst_sdp_message_as_text(answer->sdp);
      std::string sdp = text;
      g_free(text);
      gst_webrtc_session_description_free(answer);
      // The engine always answers as the DTLS client; a renegotiation must keep the first role.
      if (dtls_role_) sdp = sdp::rewrite_setup_role(sdp, *dtls_role_);
      const auto offer = sdp::read_media_sections(remote_sdp_);
      const std::string page = sdp::name_msid_tracks(sdp::true_directions(sdp, sending_ssrcs(), &offer), sender_tracks());
      engine_text_ = {{page, sdp}};
      reply(json::object{{"type", "answer"}, {"sdp", page}}, std::nullopt);
      done();
    });
  });
}

void PeerConnection::set_description(bool local, int type, const std::string& text, PromiseDone done) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (type != GST_WEBRTC_SDP_TYPE_ROLLBACK &&
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    done(nullptr, MediaError("OperationError", "The session description could not be parsed"));
    return;
  }
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(static_cast<GstWebRTCSDPType>(type), message);
  call_with_promise(local ? "set-local-description" : "set-remote-description", description, std::move(done));
  gst_webrtc_session_description_free(description);
}

// A local offer reaches the engine only together with the answer to it: the engine cannot roll
// a local offer back, and browsers' offer-collision handling needs exactly that. Until then the
// offer is held here and the page sees the signaling state it expects.
void PeerConnection::set_local_description(const std::string& type, const std::string& sdp, Reply reply) {
  enqueue([this, type, sdp, reply](std::function<void()> done) {
    const auto type_number = names::sdp_type_from_name(type);
    if (closed_ || !type_number) {
      reply(nullptr, MediaError(closed_ ? "InvalidStateError" : "TypeError", "Cannot set this local description"));
      return done();
    }
    const auto engine = engine_text_.find(sdp);
    const std::string engine_sdp = engine == engine_text_.end() ? sdp : engine->second;
    if (type == "rollback" || type == "offer") {
      if (type == "rollback" && signaling_ != "have-local-offer") {
        reply(nullptr, MediaError("InvalidStateError", "Nothing to roll back"));
        return done();
      }
      if (type == "offer" && signaling_ != "stable" && signaling_ != "have-local-offer") {
        reply(nullptr, MediaError("InvalidStateError", "Cannot set a local offer in state " + signaling_));
        return done();
      }
      held_offer_ = type == "offer" ? std::optional<std::string>(engine_sdp) : std::nullopt;
      after_local_description(type, sdp);
      signaling_ = type == "offer" ? "have-local-offer" : "stable";
      if (signaling_ == "stable" && negotiation_needed_) schedule_negotiation_needed();
      reply(state_snapshot(), std::nullopt);
      return done();
    }
    set_description(true, *type_number, engine_sdp, [this, type, sdp, reply, done](const GstStructure*, std::optional<MediaError> error) {
      if (error) {
        reply(nullptr, error);
        return done();
      }
      after_local_description(type, sdp);
      reply(state_snapshot(), std::nullopt);
      done();
    });
  });
}

void PeerConnection::set_remote_description(const std::string& type, const std::string& sdp, Reply reply) {
  enqueue([this, type, sdp, reply](std::function<void()> done) {
    const auto type_number = names::sdp_type_from_name(type);
    if (closed_ || !type_number) {
      reply(nullptr, MediaError(closed_ ? "InvalidStateError" : "TypeError", "Cannot set this remote description"));
      return done();
    }
    if (type == "rollback" && signaling_ != "have-remote-offer") {
      reply(nullptr, MediaError("InvalidStateError", "Nothing to roll back"));
      return done();
    }
    if (type == "pranswer") {
      reply(nullptr, MediaError("NotSupportedError", "Provisional answers are not supported"));
      return done();
    }
    if (type == "offer" && held_offer_) {
      reply(nullptr, MediaError("InvalidStateError", "Cannot set a remote offer in state have-local-offer"));
      return done();
    }
    if (type == "answer" && !held_offer_) {
      reply(nullptr, MediaError("InvalidStateError", "No local offer to answer"));
      return done();
    }
    try {
      if (type == "offer") prepare_for_remote_offer(sdp);
    } catch (const std::exception& e) {
      reply(nullptr, MediaError("OperationError", e.what()));
      return done();
    }
    auto apply_remote = [this, type, sdp, reply, done] {
      set_description(false, names::sdp_type_from_name(type).value(), sdp::engine_directions(sdp),
                      [this, type, sdp, reply, done](const GstStructure*, std::optional<MediaError> error) {
        if (error) {
          reply(nullptr, error);
          return done();
        }
        if (type == "rollback") {
          remote_sdp_.clear();
          remote_type_.clear();
        } else {
          remote_sdp_ = sdp;
          remote_type_ = type;
          if (type == "answer" && !dtls_role_) dtls_role_ = sdp::local_dtls_role(true, sdp::read_setup_role(sdp));
          have_remote_description_ = true;
          after_remote_description(sdp);
          flush_pending_candidates();
        }
        gint state = 0;
        g_object_get(webrtc_, "signaling-state", &state, nullptr);
        signaling_ = names::signaling_state(state);
        if (signaling_ == "stable" && negotiation_needed_) schedule_negotiation_needed();
        reply(state_snapshot(), std::nullopt);
        done();
      });
    };
    if (type != "answer") return apply_remote();
    const std::string offer = *held_offer_;
    held_offer_.reset();
    set_description(true, GST_WEBRTC_SDP_TYPE_OFFER, offer, [this, reply, done, apply_remote](const GstStructure*, std::optional<MediaError> error) {
      if (error) {
        reply(nullptr, error);
        return done();
      }
      applied_local_sdp_ = local_sdp_;
      applied_local_type_ = local_type_;
      update_sender_mids();
      apply_remote();
    });
  });
}

void PeerConnection::after_local_description(const std::string& type, const std::string& sdp) {
  if (type == "rollback") {
    local_sdp_ = applied_local_sdp_;
    local_type_ = applied_local_type_;
    return;
  }
  if (type == "offer") {
    local_sdp_ = sdp;
    local_type_ = type;
    local_offered_ = true;
    return;
  }
  local_sdp_ = sdp;
  local_type_ = type;
  applied_local_sdp_ = sdp;
  applied_local_type_ = type;
  local_offered_ = false;
  if (type == "answer" && !dtls_role_) dtls_role_ = sdp::local_dtls_role(false, sdp::read_setup_role(sdp));
  gint state = 0;
  g_object_get(webrtc_, "signaling-state", &state, nullptr);
  signaling_ = names::signaling_state(state);
  if (signaling_ == "stable" && negotiation_needed_) schedule_negotiation_needed();
  update_sender_mids();
}

// Senders bound to sections carry their mid once a description with them is applied.
void PeerConnection::update_sender_mids() {
  for (auto& sender : senders_) {
    if (!sender->webrtc_pad || !sender->mid.empty()) continue;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (has_property(sender->webrtc_pad, "transceiver")) g_object_get(sender->webrtc_pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      gchar* mid = nullptr;
      g_object_get(transceiver, "mid", &mid, nullptr);
      if (mid) sender->mid = mid;
      g_free(mid);
      gst_object_unref(transceiver);
    }
  }
}

// Before an offer reaches the engine: learn its payload types, bind waiting senders to the
// offered sections of their kind (the engine answers recvonly for sections whose send branch
// is linked only afterwards) and give every other new section a transceiver with our codec, so
// the answer names only codecs we decode. Like all of ours it stays send-receive inside the
// engine; true_directions tells the far side that nothing is sent on it.
void PeerConnection::prepare_for_remote_offer(const std::string& text) {
  const auto sections = sdp::read_media_sections(text);
  std::set<std::string> bound_mids;
  for (const auto& [mid, remote] : remote_tracks_) bound_mids.insert(mid);
  for (const auto& sender : senders_) {
    if (!sender->mid.empty()) bound_mids.insert(sender->mid);
  }
  std::set<std::string> known_mids = bound_mids;
  for (const auto& s : sdp::read_media_sections(local_sdp_)) known_mids.insert(s.mid);

  for (const auto& section : sections) {
    if (section.kind != "audio" && section.kind != "video") continue;
    const auto pt = sdp::payload_type(section, section.kind == "audio" ? "opus" : "VP8");
    if (pt) (section.kind == "audio" ? codecs_.opus : codecs_.vp8) = *pt;
    if (section.twcc_extension_id) codecs_.twcc = *section.twcc_extension_id;
  }
  for (const auto& section : sections) {
    if (section.rejected || known_mids.contains(section.mid)) continue;
    if (section.kind != "audio" && section.kind != "video") continue;
    const auto pt = sdp::payload_type(section, section.kind == "audio" ? "opus" : "VP8");
    if (!pt) continue;
    const int twcc = section.twcc_extension_id.value_or(0);
    Sender* waiting = nullptr;
    for (auto& sender : senders_) {
      if (!sender->webrtc_pad && sender->track && sender->kind == section.kind) {
        waiting = sender.get();
        break;
      }
    }
    if (waiting) {
      link_sender(*waiting, *pt, twcc);
      continue;
    }
    GstCaps* caps = rtp_caps(section.kind, *pt, twcc);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
  }
}

// Browsers announce remote tracks when a description says the remote side sends on a section,
// and mute them when it stops; media reaches the track once packets arrive.
void PeerConnection::after_remote_description(const std::string& text) {
  for (const auto& section : sdp::read_media_sections(text)) {
    if (section.kind != "audio" && section.kind != "video") continue;
    const bool sends = sdp::remote_sends(section);
    auto it = remote_tracks_.find(section.mid);
    if (it == remote_tracks_.end()) {
      if (!sends) continue;
      RemoteTrack remote;
      remote.source = std::make_shared<TrackSource>(id_ + "-r" + std::to_string(counter()), section.kind, "remote " + section.kind);
      remote.stream_id = section.stream_id == "-" ? std::string() : section.stream_id;
      it = remote_tracks_.emplace(section.mid, std::move(remote)).first;
      register_track_(it->second.source);
    }
    RemoteTrack& remote = it->second;
    if (sends == remote.receiving) continue;
    remote.receiving = sends;
    const auto& source = *remote.source;
    json::object track{{"id", source.id()}, {"kind", source.kind()}, {"label", source.label()}};
    if (sends) {
      if (!section.stream_id.empty() && section.stream_id != "-") remote.stream_id = section.stream_id;
      json::array streams;
      if (!remote.stream_id.empty()) streams.push_back(json::value(remote.stream_id));
      emit("track", {{"track", track}, {"streams", streams}, {"mid", section.mid}});
    } else {
      json::array streams;
      if (!remote.stream_id.empty()) streams.push_back(json::value(remote.stream_id));
      emit("trackmute", {{"track", source.id()}, {"streams", streams}});
    }
  }
}

// ---- candidates ----

void PeerConnection::add_ice_candidate(const json::object& candidate, Reply reply) {
  enqueue([this, candidate, reply](std::function<void()> done) {
    if (closed_) {
      reply(nullptr, MediaError("InvalidStateError", "The connection is closed"));
      return done();
    }
    if (!have_remote_description_) {
      pending_candidates_.push_back(candidate);
    } else {
      add_candidate_now(candidate);
    }
    reply(nullptr, std::nullopt);
    done();
  });
}

void PeerConnection::add_candidate_now(const json::object& candidate) {
  const json::value* text = candidate.if_contains("candidate");
  if (!text || !text->is_string() || text->as_string().empty()) return;  // end of candidates
  guint mline = 0;
  if (const auto* index = candidate.if_contains("sdpMLineIndex"); index && index->is_number()) {
    mline = static_cast<guint>(index->to_number<double>());
  } else if (const auto* mid = candidate.if_contains("sdpMid"); mid && mid->is_string()) {
    const auto sections = sdp::read_media_sections(remote_sdp_);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].mid == mid->as_string()) mline = static_cast<guint>(i);
    }
  }
  std::string line(text->as_string());
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
}

void PeerConnection::flush_pending_candidates() {
  auto pending = std::move(pending_candidates_);
  pending_candidates_.clear();
  for (const auto& candidate : pending) add_candidate_now(candidate);
}

std::string PeerConnection::mid_for_mline(guint mline) const {
  const auto sections = sdp::read_media_sections(local_sdp_);
  return mline < sections.size() ? sections[mline].mid : std::string();
}

// ---- senders ----

std::string PeerConnection::add_track(std::shared_ptr<TrackSource> track, std::vector<std::string> stream_ids) {
  if (closed_) throw MediaError("InvalidStateError", "The connection is closed");
  for (const auto& sender : senders_) {
    if (sender->track && sender->track->id() == track->id()) throw MediaError("InvalidAccessError", "The track is already sent");
  }
  auto sender = std::make_unique<Sender>();
  sender->id = id_ + "-s" + std::to_string(next_sender_++);
  sender->kind = track->kind();
  sender->track = std::move(track);
  sender->stream_ids = std::move(stream_ids);
  senders_.push_back(std::move(sender));
  schedule_negotiation_needed();
  return senders_.back()->id;
}

void PeerConnection::link_sender(Sender& sender, int payload_type, int twcc_id) {
  const bool audio = sender.kind == "audio";
  GstBin* bin = GST_BIN(pipeline_);
  GstElement* src = make_element("appsrc");
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  GstElement* queue = make_element("queue");
  g_object_set(queue, "max-size-buffers", 4u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  GstElement* pay = nullptr;
  if (audio) {
    GstElement* convert = make_element("audioconvert");
    GstElement* resample = make_element("audioresample");
    GstElement* enc = make_element("opusenc");
    g_object_set(enc, "bitrate", limits::opus_bitrate, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
    gst_util_set_object_arg(G_OBJECT(enc), "frame-size", "20");
    pay = make_element("rtpopuspay");
    add_and_link(bin, {src, convert, resample, queue, enc, pay});
    sync_states({src, convert, resample, queue, enc});
  } else {
    GstElement* convert = make_element("videoconvert");
    GstElement* enc = make_element("vp8enc");
    const bool screen = sender.track->label().find("creen") != std::string::npos;
    g_object_set(enc, "deadline", static_cast<gint64>(1), "target-bitrate",
                 screen ? limits::screen_bitrate : limits::camera_bitrate, "cpu-used", 8, "keyframe-max-dist", 60,
                 "lag-in-frames", 0, "threads", 2, "error-resilient", 1, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "end-usage", "cbr");
    pay = make_element("rtpvp8pay");
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    add_and_link(bin, {src, convert, queue, enc, pay});
    sync_states({src, convert, queue, enc});
  }
  // A fixed ssrc from the start lets the engine write the a=ssrc msid lines into its offer, which
  // is how the far side learns the stream of each track.
  const guint ssrc = g_random_int_range(1, G_MAXINT32);
  g_object_set(pay, "pt", static_cast<guint>(payload_type), "mtu", static_cast<guint>(limits::rtp_mtu), "ssrc", ssrc, nullptr);
  if (twcc_id > 0) {
    // Transport-wide sequence numbers let browsers estimate bandwidth and send video at a decent rate.
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(std::string(sdp::twcc_extension_uri).c_str());
    if (ext) {
      gst_rtp_header_extension_set_id(ext, static_cast<guint>(twcc_id));
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
    }
  }
  gst_element_sync_state_with_parent(pay);

  // The engine builds its offer from the caps it sees upstream: fix them right after the
  // payloader, and name the full set (feedback, extensions) as the transceiver's preferences.
  GstElement* filter = make_element("capsfilter");
  GstCaps* basic = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, sender.kind.c_str(), "encoding-name",
                                       G_TYPE_STRING, audio ? "OPUS" : "VP8", "payload", G_TYPE_INT, payload_type,
                                       "clock-rate", G_TYPE_INT, audio ? 48000 : 90000, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(filter, "caps", basic, nullptr);
  gst_caps_unref(basic);
  gst_bin_add(bin, filter);
  if (!gst_element_link(pay, filter)) throw MediaError("OperationError", "Could not link a sender");
  gst_element_sync_state_with_parent(filter);

  GstCaps* caps = rtp_caps(sender.kind, payload_type, twcc_id, ssrc);
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
  GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, caps);
  if (!sink) {
    gst_caps_unref(caps);
    throw MediaError("OperationError", "Could not add a sender");
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "codec-preferences", caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(caps);
  if (has_property(sink, "msid") && !sender.stream_ids.empty()) g_object_set(sink, "msid", sender.stream_ids[0].c_str(), nullptr);
  GstPad* src_pad = gst_element_get_static_pad(filter, "src");
  const bool linked = gst_pad_link(src_pad, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src_pad);
  if (!linked) throw MediaError("OperationError", "Could not link a sender");
  sender.appsrc = src;
  sender.ssrc = ssrc;
  sender.payloader = pay;
  sender.webrtc_pad = sink;
  subscribe_sender(sender);
}

void PeerConnection::subscribe_sender(Sender& sender) {
  GstElement* appsrc = sender.appsrc;
  const guint64 limit = sender.kind == "audio" ? limits::live_audio_buffers : limits::live_video_buffers;
  sender.subscription = sender.track->subscribe([appsrc, limit](GstSample* sample) { push_bounded(appsrc, sample, limit); });
}

void PeerConnection::remove_track(const std::string& sender_id) {
  if (closed_) throw MediaError("InvalidStateError", "The connection is closed");
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    Sender& sender = **it;
    if (sender.id != sender_id) continue;
    if (!sender.track) return;
    if (!sender.webrtc_pad) {  // never negotiated: forget it altogether
      senders_.erase(it);
      schedule_negotiation_needed();
      return;
    }
    // The section stays; the next description says we no longer send on it. A later track
    // gets a section of its own, as in browsers.
    sender.track->unsubscribe(sender.subscription);
    sender.track.reset();
    schedule_negotiation_needed();
    return;
  }
  throw MediaError("InvalidAccessError", "Unknown sender");
}

void PeerConnection::replace_track(const std::string& sender_id, std::shared_ptr<TrackSource> track) {
  for (auto& sender : senders_) {
    if (sender->id != sender_id) continue;
    if (track && track->kind() != sender->kind) throw MediaError("TypeError", "The track kind differs");
    if (sender->track && sender->appsrc) sender->track->unsubscribe(sender->subscription);
    sender->track = std::move(track);
    if (sender->track && sender->appsrc) subscribe_sender(*sender);
    return;
  }
  throw MediaError("InvalidAccessError", "Unknown sender");
}

json::array PeerConnection::senders() const {
  json::array out;
  for (const auto& sender : senders_) {
    out.push_back(json::object{{"id", sender->id},
                               {"track", sender->track ? json::value(sender->track->id()) : json::value(nullptr)},
                               {"kind", sender->kind}});
  }
  return out;
}

void PeerConnection::schedule_negotiation_needed() {
  negotiation_needed_ = true;
  if (negotiation_event_scheduled_) return;
  negotiation_event_scheduled_ = true;
  std::weak_ptr<PeerConnection> weak = shared_from_this();
  run_on_main([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->negotiation_event_scheduled_ = false;
    if (self->signaling_ != "stable" || !self->negotiation_needed_ || self->operation_running_) return;
    self->negotiation_needed_ = false;
    self->emit("negotiationneeded");
  });
}

// ---- receiving ----

void PeerConnection::on_src_pad(GstPad* pad) {
  Inbound inbound;
  inbound.transceiver_mid = mid_of_pad(pad);
  GstCaps* pad_caps = gst_pad_get_current_caps(pad);
  if (!pad_caps) pad_caps = gst_pad_query_caps(pad, nullptr);
  if (pad_caps && !gst_caps_is_empty(pad_caps)) {
    const GstStructure* s = gst_caps_get_structure(pad_caps, 0);
    if (const gchar* media = gst_structure_get_string(s, "media")) inbound.kind = media;
    gst_structure_get_uint(s, "ssrc", &inbound.ssrc);
  }
  if (pad_caps) gst_caps_unref(pad_caps);
  const bool audio = inbound.kind == "audio";
  GstBin* bin = GST_BIN(pipeline_);
  GstElement* queue = make_element("queue");
  GstElement* sink = make_element("appsink");
  g_object_set(sink, "sync", FALSE, "max-buffers", 4, "drop", TRUE, nullptr);
  GstCaps* caps = gst_caps_from_string(std::string(audio ? limits::audio_caps : "video/x-raw,format=I420").c_str());
  GstElement* filter = make_element("capsfilter");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  std::vector<GstElement*> chain;
  if (audio) {
    chain = {queue, make_element("rtpopusdepay"), make_element("opusdec"), make_element("audioconvert"),
             make_element("audioresample"), filter, sink};
  } else {
    chain = {queue, make_element("rtpvp8depay"), make_element("vp8dec"), make_element("videoconvert"), filter, sink};
  }
  for (GstElement* e : chain) gst_bin_add(bin, e);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    auto* slot = static_cast<Inbound::Slot*>(data);
    {
      std::lock_guard lock(slot->mutex);
      if (slot->target) slot->target->deliver(sample);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  // inbound_ keeps the slot until close(), which stops the pipeline first.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, inbound.slot.get(), nullptr);
  for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
  // Every packet that reaches a decoder proves the transport alive.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        static_cast<std::atomic<gint64>*>(data)->store(g_get_monotonic_time(), std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
      },
      &last_media_, nullptr);
  GstPad* sink_pad = gst_element_get_static_pad(queue, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  inbound_.push_back(std::move(inbound));
  bind_inbound();
}

// Gives every received stream without a track the track of its section: the section that lists
// its ssrc in the far description, else the section of the engine's transceiver for the pad.
void PeerConnection::bind_inbound() {
  const auto sections = sdp::read_media_sections(remote_sdp_);
  for (auto& inbound : inbound_) {
    {
      std::lock_guard lock(inbound.slot->mutex);
      if (inbound.slot->target) continue;
    }
    std::string mid;
    for (const auto& section : sections) {
      if (std::find(section.ssrcs.begin(), section.ssrcs.end(), inbound.ssrc) != section.ssrcs.end()) mid = section.mid;
    }
    if (mid.empty()) {
      auto it = remote_tracks_.find(inbound.transceiver_mid);
      if (it == remote_tracks_.end() || it->second.linked) continue;
      mid = inbound.transceiver_mid;
    }
    auto it = remote_tracks_.find(mid);
    if (it == remote_tracks_.end() || it->second.source->kind() != inbound.kind) continue;
    it->second.linked = true;
    std::lock_guard lock(inbound.slot->mutex);
    inbound.slot->target = it->second.source;
  }
}

std::map<unsigned, std::string> PeerConnection::sender_tracks() const {
  std::map<unsigned, std::string> out;
  for (const auto& sender : senders_) {
    if (sender->track && sender->webrtc_pad) out[sender->ssrc] = sender->track->id();
  }
  return out;
}

std::vector<unsigned> PeerConnection::sending_ssrcs() const {
  std::vector<unsigned> out;
  for (const auto& sender : senders_) {
    if (sender->track && sender->webrtc_pad) out.push_back(sender->ssrc);
  }
  return out;
}

std::string PeerConnection::mid_of_pad(GstPad* pad) const {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (!transceiver) return {};
  gchar* mid = nullptr;
  g_object_get(transceiver, "mid", &mid, nullptr);
  std::string out = mid ? mid : "";
  g_free(mid);
  gst_object_unref(transceiver);
  return out;
}

// ---- states ----

void PeerConnection::on_state_notify(const char* property) {
  if (closed_) return;
  gint value = 0;
  g_object_get(webrtc_, property, &value, nullptr);
  const std::string name = property;
  if (name == "ice-connection-state") {
    const auto state = names::ice_connection_state(value);
    if (state == ice_connection_) return;
    ice_connection_ = state;
    emit("iceconnectionstatechange", {{"state", state}});
  } else if (name == "connection-state") {
    const auto state = names::connection_state(value);
    if (state == connection_ || connection_ == "failed") return;
    connection_ = state;
    if (state == "connected") last_media_.store(g_get_monotonic_time(), std::memory_order_relaxed);
    emit("connectionstatechange", {{"state", state}});
  } else if (name == "ice-gathering-state") {
    const auto state = names::ice_gathering_state(value);
    if (state == gathering_) return;
    gathering_ = state;
    emit("icegatheringstatechange", {{"state", state}});
    if (state == "complete") emit("icecandidate", {{"candidate", nullptr}});
  }
  // Signaling changes reach the page with the replies of the description calls.
}

// The transport gives no sign when the far side goes away without a word, so a connected
// transport that stops carrying media is reported disconnected, then failed, as browsers do.
void PeerConnection::watch_transport_silence() {
  auto* weak = new std::weak_ptr<PeerConnection>(shared_from_this());
  silence_timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<PeerConnection>*>(data)->lock();
        if (!self || self->closed_) return G_SOURCE_REMOVE;
        bool any_linked = false;
        for (const auto& [mid, remote] : self->remote_tracks_) any_linked |= remote.linked && remote.receiving;
        if (!any_linked || (self->connection_ != "connected" && self->connection_ != "disconnected")) return G_SOURCE_CONTINUE;
        const auto silent = std::chrono::microseconds(g_get_monotonic_time() - self->last_media_.load(std::memory_order_relaxed));
        std::string state = self->connection_;
        if (silent > limits::silence_failed) {
          state = "failed";
        } else if (silent > limits::silence_disconnected) {
          state = "disconnected";
        } else {
          state = "connected";
        }
        if (state != self->connection_) {
          self->connection_ = state;
          self->emit("connectionstatechange", {{"state", state}});
        }
        return G_SOURCE_CONTINUE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<PeerConnection>*>(data); });
}

json::object PeerConnection::state_snapshot() const {
  auto description = [](const std::string& type, const std::string& sdp) -> json::value {
    if (type.empty()) return nullptr;
    return json::object{{"type", type}, {"sdp", sdp}};
  };
  return {{"signalingState", signaling_},
          {"connectionState", connection_},
          {"iceConnectionState", ice_connection_},
          {"iceGatheringState", gathering_},
          {"localDescription", description(local_type_, local_sdp_)},
          {"remoteDescription", description(remote_type_, remote_sdp_)}};
}

void PeerConnection::emit(const std::string& name, json::object payload) {
  if (emit_) emit_(name, std::move(payload));
}

void PeerConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (silence_timer_) g_source_remove(silence_timer_);
  silence_timer_ = 0;
  for (auto& sender : senders_) {
    if (sender->track && sender->appsrc) sender->track->unsubscribe(sender->subscription);
    if (sender->webrtc_pad) gst_object_unref(sender->webrtc_pad);
  }
  senders_.clear();
  if (bus_watch_) g_source_remove(bus_watch_);
  bus_watch_ = 0;
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  pipeline_ = nullptr;
  webrtc_ = nullptr;
  inbound_.clear();
  for (auto& [mid, remote] : remote_tracks_) emit("trackended", {{"track", remote.source->id()}});
  remote_tracks_.clear();
  operations_.clear();
  signaling_ = "closed";
  connection_ = "closed";
  ice_connection_ = "closed";
}

}  // namespace tesmora::media
