#include "FrameTicker.h"

namespace virtualcam {

FrameTicker::FrameTicker(const SharedDevice& device, const CallbackList& newDataHandlers)
    : device_(device), newDataHandlers_(newDataHandlers) {}

FrameTicker::~FrameTicker() {
  try {
    stop();
  } catch (...) {
    // Joining fails only when a handler destroys its own node from the ticker
    // thread, which OpenNI never does.
  }
}

void FrameTicker::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void FrameTicker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FrameTicker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopRequested_) {
    const auto due = device_.nextFrameDue();
    if (wake_.wait_until(lock, due, [this] { return stopRequested_; })) break;
    // Raise unlocked: stop() must be able to ask for the end meanwhile.
    lock.unlock();
    newDataHandlers_.raise();
    lock.lock();
  }
}

}  // namespace virtualcam
