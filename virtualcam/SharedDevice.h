// State that the nodes of one OpenNI context share, like the streams of one
// physical camera: the frame clock, the frame rate and the lens.
#pragma once

#include <XnTypes.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace virtualcam {

struct FrameStamp {
  XnUInt32 frameId = 0;    // 0: no frame yet
  XnUInt64 timestamp = 0;  // microseconds since the clock started
};

class SharedDevice {
 public:
  using Clock = std::chrono::steady_clock;

  // Each node's view of the frame sequence.
  struct Cursor {
    XnUInt32 lastFrameId = 0;
  };

  SharedDevice();

  // The device of the given OpenNI context, created with its first node.
  static std::shared_ptr<SharedDevice> forContext(const void* contextKey);

  XnUInt32 frameRate() const;
  void setFrameRate(XnUInt32 framesPerSecond);

  double focalLength() const;
  void setFocalLength(double pixels);

  // The clock starts with the first node that starts generating.
  void startClock();
  // When the frame after the current one is due.
  Clock::time_point nextFrameDue() const;

  // Whether a frame newer than the cursor's is ready, and its stamp.
  bool pollFrame(const Cursor& cursor, FrameStamp& pending);
  // Advances the cursor to the frame of this update round, if it has a new one.
  FrameStamp claimFrame(Cursor& cursor);

 private:
  std::uint64_t tickAt(Clock::time_point time) const;
  Clock::time_point tickStart(std::uint64_t tick) const;
  FrameStamp stampOf(std::uint64_t tick) const;
  FrameStamp currentFrame() const;
  bool advanceLatch(const Cursor& cursor);

  mutable std::mutex mutex_;
  XnUInt32 frameRate_;
  double focalLength_;
  bool running_ = false;
  Clock::time_point epoch_;       // when the clock started: timestamp zero
  Clock::time_point rateOrigin_;  // start of tick rateOriginTick_ at the current rate
  std::uint64_t rateOriginTick_ = 0;
  FrameStamp latched_;  // the frame of the update round in progress
};

}  // namespace virtualcam
