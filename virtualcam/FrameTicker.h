// Wakes OpenNI at every frame tick: WaitAndUpdateAll sleeps until a node
// reports new data, so a generator has to raise its new-data event itself.
#pragma once

#include "CallbackList.h"
#include "SharedDevice.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace virtualcam {

class FrameTicker {
 public:
  FrameTicker(const SharedDevice& device, const CallbackList& newDataHandlers);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  void start();
  // Returns once the thread has ended: no handler is raised after that.
  void stop();

 private:
  void run();

  const SharedDevice& device_;
  const CallbackList& newDataHandlers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::thread thread_;
};

}  // namespace virtualcam
