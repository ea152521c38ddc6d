// The playback mixer on its own: remote tracks fed by hand, the mixed output observed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "constants.hpp"
#include "playback.hpp"
#include "track_source.hpp"

using namespace tesmora::media;
using namespace std::chrono_literals;

namespace {

// 10 ms of a loud square wave (or silence) in the shared audio format, stamped as a decoder would.
GstSample* audio_sample(bool loud, guint64 index) {
    constexpr int frames = limits::audio_rate / 100;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frames * sizeof(gint16), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto* pcm = reinterpret_cast<gint16*>(map.data);
    for (int i = 0; i < frames; ++i) pcm[i] = static_cast<gint16>(loud ? ((i / 24) % 2 ? 8000 : -8000) : 0);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = index * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    GstCaps* caps = gst_caps_from_string(std::string(limits::audio_caps).c_str());
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

bool is_loud(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    bool loud = false;
    const auto* pcm = reinterpret_cast<const gint16*>(map.data);
    for (gsize i = 0; i < map.size / sizeof(gint16) && !loud; ++i) loud = pcm[i] > 1000 || pcm[i] < -1000;
    gst_buffer_unmap(buffer, &map);
    return loud;
}

}  // namespace

// A remote voice keeps playing while another attached track has stopped receiving audio (its
// peer gone or its network stalled): the mixer must not wait for the quiet input.
TEST(Playback, OneQuietInputDoesNotSilenceTheOthers) {
    Playback playback;
    auto speaking = std::make_shared<TrackSource>("speaking", "audio", "remote");
    auto stalled = std::make_shared<TrackSource>("stalled", "audio", "remote");
    playback.attach("a", speaking, false);
    playback.attach("b", stalled, false);

    // Loud buffers leaving the mixer once the second input has been quiet for a while.
    struct Output {
        std::atomic<int> loud{0};
        std::atomic<bool> counting{false};
    } output;
    GstIterator* mixers = gst_bin_iterate_all_by_element_factory_name(GST_BIN(playback.pipeline()), "audiomixer");
    GValue item = G_VALUE_INIT;
    ASSERT_EQ(gst_iterator_next(mixers, &item), GST_ITERATOR_OK);
    GstPad* mixed = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "src");
    g_value_unset(&item);
    gst_iterator_free(mixers);
    gst_pad_add_probe(
        mixed, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* out = static_cast<Output*>(data);
            if (out->counting && is_loud(GST_PAD_PROBE_INFO_BUFFER(info))) ++out->loud;
            return GST_PAD_PROBE_OK;
        },
        &output, nullptr);
    gst_object_unref(mixed);

    // Both tracks deliver in real time; after half a second the second one stops for good.
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        for (guint64 i = 0; running; ++i) {
            GstSample* voice = audio_sample(true, i);
            speaking->deliver(voice);
            gst_sample_unref(voice);
            if (i < 50) {
                GstSample* quiet = audio_sample(false, i);
                stalled->deliver(quiet);
                gst_sample_unref(quiet);
            } else if (i == 60) {
                output.counting = true;  // what the mixer held of the stalled input is played by now
            }
            std::this_thread::sleep_for(10ms);
        }
    });

    // Two seconds of the voice after the stall, however slowly the machine runs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (output.loud < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    running = false;
    feeder.join();
    EXPECT_GE(output.loud.load(), 200) << "the voice stopped coming out of the mixer when the other input went quiet";
    playback.stop();
}
