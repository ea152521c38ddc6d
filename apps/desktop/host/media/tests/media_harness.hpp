#pragma once
// Drives the media service the way the page does: commands with replies, events collected, the
// main loop pumped until a condition holds. Candidates of connections paired with `link` are
// handed to each other as a signalling channel would.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "media_service.hpp"

namespace tesmora::media::testing {

namespace json = boost::json;

class Harness {
public:
    Harness()
        : service_([this](const std::string&, const json::value& payload) {
              // MEDIA_TEST_TRACE=1 prints every event (analyser data left out).
              if (g_getenv("MEDIA_TEST_TRACE") && payload.at("kind") != "analyser") {
                  std::fprintf(stderr, "event %s\n", json::serialize(payload).c_str());
              }
              events_.push_back(payload.as_object());
          }) {}

    MediaService& service() { return service_; }

    struct Outcome {
        json::value result;
        std::optional<MediaError> error;
    };

    Outcome try_call(const std::string& command, json::object args = {}) {
        auto state = std::make_shared<std::optional<Outcome>>();
        service_.handle(command, args, [state](json::value result, std::optional<MediaError> error) {
            *state = Outcome{std::move(result), std::move(error)};
        });
        EXPECT_TRUE(pump_until([&] { return state->has_value(); }, std::chrono::seconds(10)))
            << command << " never replied";
        return state->value_or(Outcome{nullptr, MediaError("TimeoutError", command)});
    }

    json::value call(const std::string& command, json::object args = {}) {
        auto outcome = try_call(command, std::move(args));
        EXPECT_FALSE(outcome.error) << command << ": "
                                    << (outcome.error ? outcome.error->name() + " " + outcome.error->what() : "");
        return outcome.result;
    }

    // Candidates of `a` go to `b` and back, as soon as they are announced.
    void link(const std::string& a, const std::string& b) {
        partner_[a] = b;
        partner_[b] = a;
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
            route_candidates();
        }
        return true;
    }

    // Events of one connection (or of any kind when pc is empty) with the given type.
    std::vector<json::object> events(const std::string& kind, const std::string& type,
                                     const std::string& pc = "") const {
        std::vector<json::object> out;
        for (const auto& e : events_) {
            if (e.at("kind") != kind.c_str()) continue;
            if (const auto* t = e.if_contains("type"); !type.empty() && (!t || *t != type.c_str())) continue;
            if (const auto* p = e.if_contains("pc"); !pc.empty() && (!p || *p != pc.c_str())) continue;
            out.push_back(e);
        }
        return out;
    }

    std::string last_state(const std::string& pc, const std::string& type) const {
        auto list = events("pc", type, pc);
        return list.empty() ? "" : std::string(list.back().at("state").as_string());
    }

    // Offer from `offerer`, answer from `answerer`, both descriptions applied.
    void negotiate(const std::string& offerer, const std::string& answerer) {
        auto offer = call("pc_create_offer", {{"pc", offerer}}).as_object();
        call("pc_set_local_description", {{"pc", offerer}, {"type", "offer"}, {"sdp", offer.at("sdp")}});
        call("pc_set_remote_description", {{"pc", answerer}, {"type", "offer"}, {"sdp", offer.at("sdp")}});
        auto answer = call("pc_create_answer", {{"pc", answerer}}).as_object();
        call("pc_set_local_description", {{"pc", answerer}, {"type", "answer"}, {"sdp", answer.at("sdp")}});
        auto state =
            call("pc_set_remote_description", {{"pc", offerer}, {"type", "answer"}, {"sdp", answer.at("sdp")}});
        EXPECT_EQ(state.at("signalingState"), "stable");
    }

    void clear_events() { events_.clear(); }

private:
    void route_candidates() {
        while (routed_ < events_.size()) {
            const auto e = events_[routed_++];
            if (e.at("kind") != "pc" || e.at("type") != "icecandidate") continue;
            const auto& candidate = e.at("candidate");
            auto it = partner_.find(std::string(e.at("pc").as_string()));
            if (candidate.is_null() || it == partner_.end()) continue;
            service_.handle("pc_add_ice_candidate", {{"pc", it->second}, {"candidate", candidate}},
                            [](json::value, std::optional<MediaError>) {});
        }
    }

    // Declared before the service: its destructor still reports tracks ending.
    std::deque<json::object> events_;
    MediaService service_;
    std::size_t routed_ = 0;
    std::map<std::string, std::string> partner_;
};

inline std::string str(const json::value& v, const char* key) { return std::string(v.as_object().at(key).as_string()); }

}  // namespace tesmora::media::testing
