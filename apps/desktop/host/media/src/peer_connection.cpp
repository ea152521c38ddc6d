/*
 * Drives a GStreamer webrtcbin, in a pipeline of its own, so that it behaves toward the page like
 * a browser RTCPeerConnection. Engine signals arrive on engine threads and are handed to the main
 * loop with weak pointers. Negotiation commands are serialised through an operation queue where
 * each step must call `done` before the next one starts. `signalling_` keeps the page-visible
 * signaling state and descriptions and holds a local offer back until its answer arrives. Senders
 * get send branches only when an offer is made or a remote offer is prepared, and received pads
 * become receive branches bound to remote tracks by ssrc or mid. `close` can be called more than
 * once; it tears down the pipeline and announces "trackended" for each remote track.
 */
#include "peer_connection.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <set>

#include "constants.hpp"
#include "gst_util.hpp"
#include "sdp.hpp"
#include "weak_signal.hpp"

namespace json = boost::json;

namespace tesmora::media {
namespace {

// Shared by all connections, so remote track ids never repeat across them: "pc1-r1", then
// "pc2-r2".
int counter() {
    static int next = 0;
    return ++next;
}

std::string error_text(const GstStructure* reply) {
    // An empty result means success; a reply without an "error" field is not an error.
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    // "failed" is used when the field exists but holds no readable error.
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return text;
}

GstWebRTCSDPType engine_sdp_type(SdpType type) {
    switch (type) {
        case SdpType::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
        case SdpType::pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
        case SdpType::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
        case SdpType::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    // Reached only for values outside the enum.
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

// Takes ownership: the description is freed here after its text is copied.
std::string description_text(GstWebRTCSessionDescription* description) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::create(std::string id, const names::IceConfig& ice, Emit emit,
                                                       TrackRegistry register_track) {
    // The constructor is private and `build` runs only after the shared_ptr exists, because
    // `build` and the signal hookup call `shared_from_this`, which cannot work inside a
    // constructor.
    std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(id), std::move(emit), std::move(register_track)));
    pc->build(ice);
    return pc;
}

PeerConnection::PeerConnection(std::string id, Emit emit, TrackRegistry register_track)
    : id_(std::move(id)), emit_(std::move(emit)), register_track_(std::move(register_track)) {}

// Safe to run after an explicit close, since `close` returns early the second time.
PeerConnection::~PeerConnection() { close(); }

void PeerConnection::build(const names::IceConfig& ice) {
    ensure_gstreamer();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = make_element("webrtcbin");
    // All media share one transport.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (ice.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
    const auto servers = names::engine_ice_servers(ice.servers);
    // The engine takes a single STUN server; every TURN server is added through the signal below.
    if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
    for (const auto& turn : servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    connect_engine_signals();
    // The throw leaves `pc_create` before it stores anything, and the page gets OperationError.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw MediaError("OperationError", "Could not start the connection");
    }
    // The transport gives no sign when the far side goes away without a word, so a connected
    // transport that stops carrying media is reported disconnected, then failed, as browsers do.
    silence_timer_ = every_while_alive<PeerConnection>(
        1, shared_from_this(), [](PeerConnection& self) { return self.check_transport_silence(); });
}

// Engine signals come on its threads; each handler hands over to the main loop.
void PeerConnection::connect_engine_signals() {
    using Weak = std::weak_ptr<PeerConnection>;
    const auto self = shared_from_this();
    connect_weak<guint, gchar*>(webrtc_, "on-ice-candidate", self, [](const Weak& weak, guint mline, gchar* candidate) {
        // The engine's string is copied on the engine thread, before the hand-over, so the
        // main-loop task owns its text.
        std::string text = candidate ? candidate : "";
        run_on_main([weak, mline, text] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            json::object c{
                {"candidate", text}, {"sdpMLineIndex", mline}, {"sdpMid", self->signalling_.local_mid(mline)}};
            self->emit("icecandidate", {{"candidate", c}});
        });
    });
    for (const char* property :
         {"signaling-state", "ice-connection-state", "connection-state", "ice-gathering-state"}) {
        const std::string detailed = std::string("notify::") + property;
        connect_weak<GParamSpec*>(webrtc_, detailed.c_str(), self, [](const Weak& weak, GParamSpec* spec) {
            std::string name = spec->name;
            run_on_main([weak, name] {
                if (auto self = weak.lock()) self->on_state_notify(name.c_str());
            });
        });
    }
    connect_weak<GstPad*>(webrtc_, "pad-added", self, [](const Weak& weak, GstPad* pad) {
        // Sink pads (ours, for sending) are ignored.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // Hold the data until the main thread has linked the decoder; an unlinked pad would
        // stop the shared transport's streaming thread with a not-linked error.
        const gulong block = gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
        // The pad is kept alive for the hand-over. The probe is removed even when the connection
        // is gone or closed, so the stream is never left blocked.
        gst_object_ref(pad);
        run_on_main([weak, pad, block] {
            if (auto self = weak.lock(); self && !self->closed_) self->on_src_pad(pad);
            gst_pad_remove_probe(pad, block);
            gst_object_unref(pad);
        });
    });
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_add_signal_watch(bus);
    // Recorded so `close` removes the watch it added.
    bus_watched_ = true;
    connect_weak<GstMessage*>(bus, "message::error", self, [](const Weak& weak, GstMessage* message) {
        if (auto self = weak.lock()) self->on_bus_error(message);
    });
    gst_object_unref(bus);
}

// Any pipeline error is logged and turns the connection "failed". The service then closes it on
// the main loop.
void PeerConnection::on_bus_error(GstMessage* message) {
    if (closed_) return;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    g_warning("media: connection %s failed: %s (%s)", id_.c_str(), error ? error->message : "?", debug ? debug : "");
    if (error) g_error_free(error);
    g_free(debug);
    // Emitted once; a second error while already failed is only logged.
    if (connection_ != "failed") {
        connection_ = "failed";
        emit("connectionstatechange", {{"state", "failed"}});
    }
}

// ---- operations chain ----

void PeerConnection::enqueue(std::function<void(std::function<void()> done)> op) {
    // Operations run one at a time in FIFO order. Every operation must call `done` exactly once on
    // every path, or the queue stops.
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
    // `done` schedules the next operation on the main loop instead of calling it directly, so an
    // operation that finishes at once does not recurse into the next one. Once the connection is
    // gone, nothing runs.
    op([weak] {
        if (auto self = weak.lock())
            run_on_main([weak] {
                if (auto s = weak.lock()) s->run_next();
            });
    });
}

void PeerConnection::call_with_promise(const char* signal, gpointer argument, PromiseDone done) {
    struct Pending {
        std::weak_ptr<PeerConnection> weak;
        PromiseDone done;
    };
    // Owned by the promise and deleted through its destroy notify.
    auto* pending = new Pending{shared_from_this(), std::move(done)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // The change function runs once the promise has a result. An expired or interrupted
            // promise is "not replied".
            const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
            const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
            // The reply belongs to the promise, so a copy travels to the main thread and is freed
            // after `done` returns.
            GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
            auto weak = pending->weak;
            auto done = pending->done;
            run_on_main([weak, done, copy, replied] {
                auto self = weak.lock();
                std::optional<MediaError> error;
                // Errors rank as follows: closed connection, then an interrupted promise, then the
                // engine's own error text.
                if (!self || self->closed_) {
                    error = MediaError("InvalidStateError", "The connection is closed");
                } else if (!replied) {
                    error = MediaError("OperationError", "The operation was interrupted");
                } else if (auto text = error_text(copy); !text.empty()) {
                    error = MediaError("InvalidStateError", text);
                }
                // On any error `done` gets a null structure, so callers read results only when
                // there is no error.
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
    // Only this function's reference is dropped here.
    gst_promise_unref(promise);
}

// ---- offer / answer ----

void PeerConnection::create_offer(const Reply& reply) {
    enqueue([this, reply](const std::function<void()>& done) {
        if (closed_) {
            reply(nullptr, MediaError("InvalidStateError", "The connection is closed"));
            return done();
        }
        try {
            for (auto& sender : senders_) {
                // Senders that already have a branch, or have no track, are skipped. Payload types
                // learned from a remote offer win over the defaults: with no remote offer seen,
                // `codecs_.opus` is 0 and `limits::opus_payload_type` is used.
                if (sender->branch || !sender->track) continue;
                const int pt = sender->kind == "audio" ? (codecs_.opus ? codecs_.opus : limits::opus_payload_type)
                                                       : (codecs_.vp8 ? codecs_.vp8 : limits::vp8_payload_type);
                link_sender(*sender, pt, codecs_.twcc ? codecs_.twcc : limits::twcc_extension_id);
            }
        } catch (const std::exception& e) {
            reply(nullptr, MediaError("OperationError", e.what()));
            return done();
        }
        call_with_promise(
            "create-offer", nullptr,
            [this, reply, done](const GstStructure* result, const std::optional<MediaError>& error) {
                GstWebRTCSessionDescription* offer = nullptr;
                if (!error && result)
                    gst_structure_get(result, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
                if (!offer) {
                    reply(nullptr, error ? *error : MediaError("OperationError", "Could not create an offer"));
                    return done();
                }
                // The page receives the text that `signalling_` returns from the engine's offer,
                // not the engine's raw text.
                const std::string page = signalling_.offer_made(description_text(offer), sending_tracks());
                reply(json::object{{"type", "offer"}, {"sdp", page}}, std::nullopt);
                done();
            });
    });
}

void PeerConnection::create_answer(const Reply& reply) {
    enqueue([this, reply](const std::function<void()>& done) {
        // `signalling_` decides whether an answer may be made now; a refusal carries the error the
        // page receives.
        if (auto refusal = signalling_.refuse_answer()) {
            reply(nullptr, *refusal);
            return done();
        }
        call_with_promise(
            "create-answer", nullptr,
            [this, reply, done](const GstStructure* result, const std::optional<MediaError>& error) {
                GstWebRTCSessionDescription* answer = nullptr;
                if (!error && result)
                    gst_structure_get(result, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
                if (!answer) {
                    reply(nullptr, error ? *error : MediaError("OperationError", "Could not create an answer"));
                    return done();
                }
                const std::string page = signalling_.answer_made(description_text(answer), sending_tracks());
                reply(json::object{{"type", "answer"}, {"sdp", page}}, std::nullopt);
                done();
            });
    });
}

void PeerConnection::set_description(bool local, SdpType type, const std::string& text, PromiseDone done) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    // A rollback carries no text, so parsing is skipped and an empty message is used.
    if (type != SdpType::rollback &&
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        // A parse failure reaches `done` synchronously, without any engine call.
        done(nullptr, MediaError("OperationError", "The session description could not be parsed"));
        return;
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(engine_sdp_type(type), message);
    call_with_promise(local ? "set-local-description" : "set-remote-description", description, std::move(done));
    // Released right after the signal call.
    gst_webrtc_session_description_free(description);
}

// A local offer reaches the engine only together with the answer to it: the engine cannot roll
// a local offer back, and browsers' offer-collision handling needs exactly that. Until then the
// offer is held and the page sees the signaling state it expects.
void PeerConnection::set_local_description(const std::string& type_name, const std::string& sdp, const Reply& reply) {
    enqueue([this, type_name, sdp, reply](const std::function<void()>& done) {
        const auto type = sdp_type_from_name(type_name);
        // An unknown type name rejects with TypeError; a closed connection rejects with
        // InvalidStateError.
        if (closed_ || !type) {
            reply(nullptr,
                  MediaError(closed_ ? "InvalidStateError" : "TypeError", "Cannot set this local description"));
            return done();
        }
        if (auto refusal = signalling_.refuse_local(*type)) {
            reply(nullptr, *refusal);
            return done();
        }
        // Offers and rollbacks stop at `signalling_` and never reach the engine here; the reply
        // carries the updated state at once.
        if (type == SdpType::rollback || type == SdpType::offer) {
            signalling_.hold_local(*type, sdp);
            after_description();
            reply(state_snapshot(), std::nullopt);
            return done();
        }
        // An answer or pranswer goes to the engine, in the text form `signalling_` gives for it.
        set_description(true, *type, signalling_.engine_text(sdp),
                        [this, type, sdp, reply, done](const GstStructure*, const std::optional<MediaError>& error) {
                            if (error) {
                                reply(nullptr, error);
                                return done();
                            }
                            signalling_.local_applied(*type, sdp);
                            after_description();
                            // Sender mids are filled only after the engine accepted the
                            // description.
                            update_sender_mids();
                            reply(state_snapshot(), std::nullopt);
                            done();
                        });
    });
}

void PeerConnection::set_remote_description(const std::string& type_name, const std::string& sdp, const Reply& reply) {
    enqueue([this, type_name, sdp, reply](const std::function<void()>& done) {
        const auto type = sdp_type_from_name(type_name);
        if (closed_ || !type) {
            reply(nullptr,
                  MediaError(closed_ ? "InvalidStateError" : "TypeError", "Cannot set this remote description"));
            return done();
        }
        if (auto refusal = signalling_.refuse_remote(*type)) {
            reply(nullptr, *refusal);
            return done();
        }
        try {
            // Must run before the engine sees the offer, so waiting senders and our codec
            // transceivers exist when it matches sections.
            if (type == SdpType::offer) prepare_for_remote_offer(sdp);
        } catch (const std::exception& e) {
            reply(nullptr, MediaError("OperationError", e.what()));
            return done();
        }
        // Offers, pranswers and rollbacks go straight to the engine. An answer first pushes the
        // held local offer into the engine, then applies the answer, since the engine needs its
        // own offer before the answer to it.
        if (type != SdpType::answer) return apply_remote_description(*type, sdp, reply, done);
        set_description(true, SdpType::offer, signalling_.release_held_offer(),
                        [this, sdp, reply, done](const GstStructure*, const std::optional<MediaError>& error) {
                            if (error) {
                                reply(nullptr, error);
                                return done();
                            }
                            // Marks the held offer as applied, before the remote answer is tried.
                            signalling_.held_offer_applied();
                            update_sender_mids();
                            apply_remote_description(SdpType::answer, sdp, reply, done);
                        });
    });
}

void PeerConnection::apply_remote_description(SdpType type, const std::string& sdp, const Reply& reply,
                                              const std::function<void()>& done) {
    // The engine receives the text after `sdp::engine_directions`; `signalling_` records the text
    // as the page sent it.
    set_description(false, type, sdp::engine_directions(sdp),
                    [this, type, sdp, reply, done](const GstStructure*, const std::optional<MediaError>& error) {
                        if (error) {
                            reply(nullptr, error);
                            return done();
                        }
                        signalling_.remote_applied(type, sdp);
                        // After a rollback no tracks are announced and queued candidates stay
                        // queued.
                        if (type != SdpType::rollback) {
                            after_remote_description(sdp);
                            // Candidates that arrived before this description was applied are
                            // added now, in arrival order.
                            for (const auto& candidate : signalling_.take_queued_candidates())
                                add_candidate_now(candidate);
                        }
                        after_description();
                        reply(state_snapshot(), std::nullopt);
                        done();
                    });
}

// Browsers fire negotiationneeded once the connection is stable again.
void PeerConnection::after_description() {
    // A renegotiation request made while unstable is delivered here, once the state is stable
    // again.
    if (signalling_.state() == SignalingState::stable && negotiation_needed_) schedule_negotiation_needed();
}

// Senders bound to sections carry their mid once a description with them is applied.
void PeerConnection::update_sender_mids() {
    for (auto& sender : senders_) {
        // A mid, once set, is never overwritten.
        if (sender->branch && sender->mid.empty()) sender->mid = sender->branch->mid();
    }
}

// Before an offer reaches the engine: learn its payload types, bind waiting senders to the
// offered sections of their kind (the engine answers recvonly for sections whose send branch
// is linked only afterwards) and give every other new section a transceiver with our codec, so
// the answer names only codecs we decode. Like all of ours it stays send-receive inside the
// engine; true_directions tells the far side that nothing is sent on it.
void PeerConnection::prepare_for_remote_offer(const std::string& text) {
    const auto sections = sdp::read_media_sections(text);
    std::set<std::string> known_mids;
    // Sections already ours (a remote track, a sender's mid, or our local description) are not
    // treated as new.
    for (const auto& [mid, remote] : remote_tracks_) known_mids.insert(mid);
    for (const auto& sender : senders_) {
        if (!sender->mid.empty()) known_mids.insert(sender->mid);
    }
    for (const auto& s : sdp::read_media_sections(signalling_.local_sdp())) known_mids.insert(s.mid);

    // This first pass learns codecs from every section, including known and rejected ones. The
    // last section of a kind wins: audio sections offering opus as 111 and then 109 leave 109.
    for (const auto& section : sections) {
        if (section.kind != "audio" && section.kind != "video") continue;
        const auto pt = sdp::payload_type(section, section.kind == "audio" ? "opus" : "VP8");
        if (pt) (section.kind == "audio" ? codecs_.opus : codecs_.vp8) = *pt;
        if (section.twcc_extension_id) codecs_.twcc = *section.twcc_extension_id;
    }
    for (const auto& section : sections) {
        // Only new, non-rejected audio and video sections that offer our codec get a sender or a
        // transceiver.
        if (section.rejected || known_mids.contains(section.mid)) continue;
        if (section.kind != "audio" && section.kind != "video") continue;
        const auto pt = sdp::payload_type(section, section.kind == "audio" ? "opus" : "VP8");
        if (!pt) continue;
        // 0 stands for "no transport-wide congestion extension".
        const int twcc = section.twcc_extension_id.value_or(0);
        Sender* waiting = nullptr;
        // The earliest-added waiting sender of the section's kind takes it. Each sender takes one
        // section, since linking gives it a branch.
        for (auto& sender : senders_) {
            if (!sender->branch && sender->track && sender->kind == section.kind) {
                waiting = sender.get();
                break;
            }
        }
        if (waiting) {
            link_sender(*waiting, *pt, twcc);
            continue;
        }
        // With no waiting sender, a send-receive transceiver limited to our codec is added; the
        // returned reference is released at once.
        GstCaps* caps = rtp_caps_with_feedback({section.kind, *pt, twcc});
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, caps,
                              &transceiver);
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
            // A section that does not send and has no track yet creates nothing.
            if (!sends) continue;
            RemoteTrack remote;
            // e.g. "pc1-r3" for the third remote track made in this process.
            remote.source = std::make_shared<TrackSource>(id_ + "-r" + std::to_string(counter()), section.kind,
                                                          "remote " + section.kind);
            // "-" in the description means no stream.
            remote.stream_id = section.stream_id == "-" ? std::string() : section.stream_id;
            it = remote_tracks_.emplace(section.mid, std::move(remote)).first;
            register_track_(it->second.source);
        }
        RemoteTrack& remote = it->second;
        // Only a change is announced: a track already receiving that is still sent produces no
        // event.
        if (sends == remote.receiving) continue;
        remote.receiving = sends;
        const auto& source = *remote.source;
        json::object track{{"id", source.id()}, {"kind", source.kind()}, {"label", source.label()}};
        if (sends) {
            // A newly announced stream id replaces the remembered one.
            if (!section.stream_id.empty() && section.stream_id != "-") remote.stream_id = section.stream_id;
            json::array streams;
            if (!remote.stream_id.empty()) streams.push_back(json::value(remote.stream_id));
            emit("track", {{"track", track}, {"streams", streams}, {"mid", section.mid}});
        } else {
            json::array streams;
            if (!remote.stream_id.empty()) streams.push_back(json::value(remote.stream_id));
            // The service relabels this as a track "mute" event for the page.
            emit("trackmute", {{"track", source.id()}, {"streams", streams}});
        }
    }
}

// ---- candidates ----

void PeerConnection::add_ice_candidate(const json::object& candidate, const Reply& reply) {
    // Queued so candidates stay in order with description changes.
    enqueue([this, candidate, reply](const std::function<void()>& done) {
        if (closed_) {
            reply(nullptr, MediaError("InvalidStateError", "The connection is closed"));
            return done();
        }
        // `signalling_` keeps the candidate when it cannot be applied yet;
        // `apply_remote_description` flushes it later.
        if (!signalling_.queue_candidate(candidate)) add_candidate_now(candidate);
        reply(nullptr, std::nullopt);
        done();
    });
}

void PeerConnection::add_candidate_now(const json::object& candidate) {
    const json::value* text = candidate.if_contains("candidate");
    // An empty candidate marks the end of candidates, and the engine is not called for it.
    if (!text || !text->is_string() || text->as_string().empty()) return;  // end of candidates
    guint mline = 0;
    if (const auto* index = candidate.if_contains("sdpMLineIndex"); index && index->is_number()) {
        mline = static_cast<guint>(index->to_number<double>());
    } else if (const auto* mid = candidate.if_contains("sdpMid"); mid && mid->is_string()) {
        mline = signalling_.remote_mline(mid->as_string());
    }
    std::string line(text->as_string());
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
}

// ---- senders ----

std::string PeerConnection::add_track(std::shared_ptr<TrackSource> track, std::vector<std::string> stream_ids) {
    if (closed_) throw MediaError("InvalidStateError", "The connection is closed");
    for (const auto& sender : senders_) {
        // A track can be sent once per connection. Senders whose track was removed do not count.
        if (sender->track && sender->track->id() == track->id())
            throw MediaError("InvalidAccessError", "The track is already sent");
    }
    auto sender = std::make_unique<Sender>();
    // e.g. "pc1-s1". The sender has no branch yet; one is linked when an offer is made or a remote
    // offer is prepared.
    sender->id = id_ + "-s" + std::to_string(next_sender_++);
    sender->kind = track->kind();
    sender->track = std::move(track);
    sender->stream_ids = std::move(stream_ids);
    senders_.push_back(std::move(sender));
    schedule_negotiation_needed();
    return senders_.back()->id;
}

void PeerConnection::link_sender(Sender& sender, int payload_type, int twcc_id) {
    // Only the first stream id reaches the branch.
    const std::string stream_id = sender.stream_ids.empty() ? std::string() : sender.stream_ids[0];
    sender.branch =
        std::make_unique<SendBranch>(GST_BIN(pipeline_), webrtc_, *sender.track, stream_id, payload_type, twcc_id);
    sender.branch->feed(sender.track);
}

void PeerConnection::remove_track(const std::string& sender_id) {
    if (closed_) throw MediaError("InvalidStateError", "The connection is closed");
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
        Sender& sender = **it;
        if (sender.id != sender_id) continue;
        // Removing an already removed track resolves quietly; an unknown sender throws below.
        if (!sender.track) return;
        if (!sender.branch) {  // never negotiated: forget it altogether
            senders_.erase(it);
            schedule_negotiation_needed();
            return;
        }
        // The section stays; the next description says we no longer send on it. A later track
        // gets a section of its own, as in browsers.
        sender.branch->feed(nullptr);
        sender.track.reset();
        schedule_negotiation_needed();
        return;
    }
    throw MediaError("InvalidAccessError", "Unknown sender");
}

// Does not renegotiate. A null track clears the sender, and a sender without a branch just keeps
// the track for later linking.
void PeerConnection::replace_track(const std::string& sender_id, std::shared_ptr<TrackSource> track) {
    for (auto& sender : senders_) {
        if (sender->id != sender_id) continue;
        if (track && track->kind() != sender->kind) throw MediaError("TypeError", "The track kind differs");
        sender->track = std::move(track);
        if (sender->branch) sender->branch->feed(sender->track);
        return;
    }
    throw MediaError("InvalidAccessError", "Unknown sender");
}

// Listed in the order the senders were added; a sender whose track was removed shows a null track.
json::array PeerConnection::senders() const {
    json::array out;
    for (const auto& sender : senders_) {
        out.push_back(json::object{{"id", sender->id},
                                   {"track", sender->track ? json::value(sender->track->id()) : json::value(nullptr)},
                                   {"kind", sender->kind}});
    }
    return out;
}

SendingTracks PeerConnection::sending_tracks() const {
    SendingTracks out;
    for (const auto& sender : senders_) {
        // Maps each linked sender's ssrc to the id of the track it sends.
        if (sender->track && sender->branch) out.tracks[sender->branch->ssrc()] = sender->track->id();
    }
    return out;
}

void PeerConnection::schedule_negotiation_needed() {
    negotiation_needed_ = true;
    // Calls made before the main loop runs collapse into one event.
    if (negotiation_event_scheduled_) return;
    negotiation_event_scheduled_ = true;
    std::weak_ptr<PeerConnection> weak = shared_from_this();
    run_on_main([weak] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->negotiation_event_scheduled_ = false;
        // An unstable state or a running operation drops the event but keeps `negotiation_needed_`
        // set, so `after_description` schedules it again once stable.
        if (self->signalling_.state() != SignalingState::stable || !self->negotiation_needed_ ||
            self->operation_running_) {
            return;
        }
        self->negotiation_needed_ = false;
        self->emit("negotiationneeded");
    });
}

// ---- receiving ----

void PeerConnection::on_src_pad(GstPad* pad) {
    // Every received pad gets a receive branch; binding is attempted for all pads not yet bound.
    inbound_.push_back(std::make_unique<ReceiveBranch>(GST_BIN(pipeline_), pad));
    bind_inbound();
}

// Gives every received stream without a track the track of its section: the section that lists
// its ssrc in the far description, else the section of the engine's transceiver for the pad.
void PeerConnection::bind_inbound() {
    const auto sections = sdp::read_media_sections(signalling_.remote_sdp());
    for (auto& inbound : inbound_) {
        if (inbound->bound()) continue;
        std::string mid;
        for (const auto& section : sections) {
            // A section listing the ssrc wins; if several list it, the last one does.
            if (std::find(section.ssrcs.begin(), section.ssrcs.end(), inbound->ssrc()) != section.ssrcs.end())
                mid = section.mid;
        }
        if (mid.empty()) {
            auto it = remote_tracks_.find(inbound->transceiver_mid());
            // The transceiver fallback is skipped when that section's track is already linked, so
            // a second stream never takes it over. Pads left unbound are retried when the next pad
            // arrives.
            if (it == remote_tracks_.end() || it->second.linked) continue;
            mid = inbound->transceiver_mid();
        }
        auto it = remote_tracks_.find(mid);
        if (it == remote_tracks_.end() || it->second.source->kind() != inbound->kind()) continue;
        it->second.linked = true;
        inbound->bind(it->second.source);
    }
}

// ---- states ----

void PeerConnection::on_state_notify(const char* property) {
    if (closed_) return;
    gint value = 0;
    // Each state property is read as an integer enum value and then named. Signaling changes are
    // not emitted here.
    g_object_get(webrtc_, property, &value, nullptr);
    const std::string name = property;
    if (name == "ice-connection-state") {
        const auto state = names::ice_connection_state(value);
        if (state == ice_connection_) return;
        ice_connection_ = state;
        emit("iceconnectionstatechange", {{"state", state}});
    } else if (name == "connection-state") {
        const auto state = names::connection_state(value);
        // "failed" is sticky: later engine states do not replace it.
        if (state == connection_ || connection_ == "failed") return;
        connection_ = state;
        // The time of connecting is the silence baseline until the first packet arrives.
        if (state == "connected") connected_at_ = g_get_monotonic_time();
        emit("connectionstatechange", {{"state", state}});
    } else if (name == "ice-gathering-state") {
        const auto state = names::ice_gathering_state(value);
        if (state == gathering_) return;
        gathering_ = state;
        emit("icegatheringstatechange", {{"state", state}});
        // Completed gathering also sends a null candidate, the browsers' end-of-candidates marker.
        if (state == "complete") emit("icecandidate", {{"candidate", nullptr}});
    }
    // Signaling changes reach the page with the replies of the description calls.
}

// Once a second: a connected transport silent for too long counts as disconnected, then failed.
bool PeerConnection::check_transport_silence() {
    if (closed_) return false;
    bool any_linked = false;
    // Only checked while some remote track is linked and being sent, and while the state is
    // connected or disconnected; "failed" is never left from here.
    for (const auto& [mid, remote] : remote_tracks_) any_linked |= remote.linked && remote.receiving;
    if (!any_linked || (connection_ != "connected" && connection_ != "disconnected")) return true;
    gint64 last_media = connected_at_;
    // The newest packet across all receive branches, or the connect time if none is newer.
    for (const auto& inbound : inbound_) last_media = std::max(last_media, inbound->last_packet());
    const auto silent = std::chrono::microseconds(g_get_monotonic_time() - last_media);
    std::string state = "connected";
    // Silence beyond `silence_failed` gives failed, beyond `silence_disconnected` gives
    // disconnected, and packets that resume earlier bring the state back to connected.
    if (silent > limits::silence_failed) {
        state = "failed";
    } else if (silent > limits::silence_disconnected) {
        state = "disconnected";
    }
    if (state != connection_) {
        connection_ = state;
        emit("connectionstatechange", {{"state", state}});
    }
    return true;
}

json::object PeerConnection::state_snapshot() const {
    // The state every description reply carries to the page.
    return {{"signalingState", signaling_state_name(signalling_.state())},
            {"connectionState", connection_},
            {"iceConnectionState", ice_connection_},
            {"iceGatheringState", gathering_},
            {"localDescription", signalling_.local_description()},
            {"remoteDescription", signalling_.remote_description()}};
}

void PeerConnection::emit(const std::string& name, json::object payload) {
    if (emit_) emit_(name, std::move(payload));
}

void PeerConnection::close() {
    if (closed_) return;
    // Set first, so main-loop tasks that are already queued see the connection as closed and do
    // nothing.
    closed_ = true;
    if (silence_timer_) g_source_remove(silence_timer_);
    silence_timer_ = 0;
    // Senders and their branches go before the pipeline is set to NULL.
    senders_.clear();
    if (pipeline_) {
        if (bus_watched_) {
            GstBus* bus = gst_element_get_bus(pipeline_);
            gst_bus_remove_signal_watch(bus);
            gst_object_unref(bus);
        }
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    inbound_.clear();
    // Announced before the map is cleared; the service reacts by calling `stop_track` for each
    // track.
    for (auto& [mid, remote] : remote_tracks_) emit("trackended", {{"track", remote.source->id()}});
    remote_tracks_.clear();
    // Operations still queued are discarded and never run.
    operations_.clear();
    signalling_.close();
    connection_ = "closed";
    ice_connection_ = "closed";
}

}  // namespace tesmora::media
