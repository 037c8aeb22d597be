#include "SharedDevice.h"

#include "CameraModel.h"

#include <map>

namespace virtualcam {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

SharedDevice::SharedDevice() : frameRate_(kDefaultFrameRate), focalLength_(kDefaultFocalLength) {}

std::shared_ptr<SharedDevice> SharedDevice::forContext(const void* contextKey) {
  // Weak entries: a device lives exactly as long as the nodes that share it.
  static std::mutex registryMutex;
  static std::map<const void*, std::weak_ptr<SharedDevice>> registry;

  std::lock_guard<std::mutex> lock(registryMutex);
  for (auto it = registry.begin(); it != registry.end();)
    it = it->second.expired() ? registry.erase(it) : std::next(it);

  std::weak_ptr<SharedDevice>& entry = registry[contextKey];
  std::shared_ptr<SharedDevice> device = entry.lock();
  if (!device) {
    device = std::make_shared<SharedDevice>();
    entry = device;
  }
  return device;
}

XnUInt32 SharedDevice::frameRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameRate_;
}

void SharedDevice::setFrameRate(XnUInt32 framesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (framesPerSecond == frameRate_) return;
  if (running_) {
    // Re-anchor at the start of the current tick so frame numbers stay monotonic.
    const std::uint64_t current = tickAt(Clock::now());
    rateOrigin_ = tickStart(current);
    rateOriginTick_ = current;
  }
  frameRate_ = framesPerSecond;
}

double SharedDevice::focalLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focalLength_;
}

void SharedDevice::setFocalLength(double pixels) {
  std::lock_guard<std::mutex> lock(mutex_);
  focalLength_ = pixels;
}

void SharedDevice::startClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  epoch_ = rateOrigin_ = Clock::now();
  rateOriginTick_ = 0;
}

SharedDevice::Clock::time_point SharedDevice::nextFrameDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return Clock::now() + std::chrono::milliseconds(100);
  return tickStart(tickAt(Clock::now()) + 1);
}

// Tick n starts at rateOrigin_ + ceil((n - rateOriginTick_) / rate) seconds,
// in whole nanoseconds; tickAt() is its exact inverse.
std::uint64_t SharedDevice::tickAt(Clock::time_point time) const {
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time - rateOrigin_).count();
  if (elapsed <= 0) return rateOriginTick_;
  return rateOriginTick_ + static_cast<std::uint64_t>(elapsed) * frameRate_ / kNanosPerSecond;
}

SharedDevice::Clock::time_point SharedDevice::tickStart(std::uint64_t tick) const {
  const std::uint64_t ticks = tick - rateOriginTick_;
  const std::uint64_t nanos = (ticks * kNanosPerSecond + frameRate_ - 1) / frameRate_;
  return rateOrigin_ + std::chrono::nanoseconds(nanos);
}

FrameStamp SharedDevice::stampOf(std::uint64_t tick) const {
  const auto sinceEpoch = tickStart(tick) - epoch_;
  FrameStamp stamp;
  stamp.frameId = static_cast<XnUInt32>(tick + 1);
  stamp.timestamp =
      static_cast<XnUInt64>(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
  return stamp;
}

FrameStamp SharedDevice::currentFrame() const {
  if (!running_) return FrameStamp{};
  return stampOf(tickAt(Clock::now()));
}

// OpenNI asks every node for new data before it updates any of them, then
// asks and updates them one by one. The first question after a node has
// taken the latched frame latches the current tick; every node then gets that
// same frame, even if a tick boundary passes during the update round.
bool SharedDevice::advanceLatch(const Cursor& cursor) {
  if (latched_.frameId <= cursor.lastFrameId) {
    const FrameStamp now = currentFrame();
    if (now.frameId > latched_.frameId) latched_ = now;
  }
  return latched_.frameId > cursor.lastFrameId;
}

bool SharedDevice::pollFrame(const Cursor& cursor, FrameStamp& pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool fresh = advanceLatch(cursor);
  pending = latched_;
  return fresh;
}

FrameStamp SharedDevice::claimFrame(Cursor& cursor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (advanceLatch(cursor)) cursor.lastFrameId = latched_.frameId;
  return latched_;
}

}  // namespace virtualcam
