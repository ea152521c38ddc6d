#pragma once
// Video for the page's video elements: each attached element gets the newest frames of its
// track as JPEG pictures, scaled down and bounded in rate; the page draws them in the element's
// box with the element's fit.
#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "track_source.hpp"

namespace tesmora::media {

class Display {
 public:
  // Runs on the main thread for every encoded frame.
  using FrameSink = std::function<void(const std::string& element, const std::string& jpeg_base64, int width, int height)>;

  explicit Display(FrameSink sink);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  void attach(const std::string& element, std::shared_ptr<TrackSource> track);
  void detach(const std::string& element);
  void detach_track(const std::string& track_id);
  void clear();
  std::size_t count() const { return outputs_.size(); }

 private:
  struct Output {
    std::shared_ptr<TrackSource> track;
    int subscription = 0;
    GstElement* pipeline = nullptr;
    std::shared_ptr<std::atomic<gint64>> last_push;
  };
  void remove(Output& output);

  FrameSink sink_;
  std::map<std::string, Output> outputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tesmora::media
