#pragma once
// Fixed formats, codecs and rates of the native media service, in one place.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tesmora::media::limits {

// Every raw audio track carries this format; senders, playback and analysis all read it.
inline constexpr int audio_rate = 48000;
inline constexpr std::string_view audio_caps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

inline constexpr std::string_view camera_caps = "video/x-raw,format=I420,width=640,height=480,framerate=30/1";
inline constexpr std::string_view screen_caps = "video/x-raw,format=I420,width=1280,height=720,framerate=15/1";

// Payload types and the congestion-control extension id we offer; they match the numbers the
// common browser engines use, so later offers from either side never collide with ours.
inline constexpr int opus_payload_type = 111;
inline constexpr int vp8_payload_type = 96;
inline constexpr int twcc_extension_id = 3;

// The engine does not adapt its send rate, so encoders run at fixed targets.
inline constexpr int opus_bitrate = 48000;
inline constexpr int camera_bitrate = 900000;
inline constexpr int screen_bitrate = 1500000;
inline constexpr int rtp_mtu = 1200;

// Buffers a live hand-over between pipelines may hold (capture buffers are about 10 ms of audio,
// one video frame): beyond that the oldest are dropped rather than delayed.
inline constexpr int live_audio_buffers = 5;
inline constexpr int live_video_buffers = 2;

// Rate at which analysis frames are handed to the page.
inline constexpr auto analyser_interval = std::chrono::milliseconds(40);
// Video is shown at its source's rate up to about 30 frames a second: frames closer together than
// this are skipped (a little under a 30th of a second, so arrival jitter drops nothing at 30/s).
inline constexpr auto display_min_spacing = std::chrono::milliseconds(26);
// Boxes of page content above one picture that the page may report; further ones are ignored.
inline constexpr std::size_t max_video_holes = 16;

// How long a connected transport may stay silent before it counts as disconnected, then failed.
inline constexpr auto silence_disconnected = std::chrono::seconds(4);
inline constexpr auto silence_failed = std::chrono::seconds(12);

// Environment setting that swaps devices for test sources, as browsers' fake devices do:
// "1" test sources, "deny" refuses access, "none" finds no device.
inline constexpr const char* fake_devices_env = "TESMORA_MEDIA_FAKE_DEVICES";

}  // namespace tesmora::media::limits
