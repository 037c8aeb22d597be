// The handlers OpenNI registers for one kind of node event.
#pragma once

#include <XnModuleInterface.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace virtualcam {

// Raised from the ticker thread as well as from OpenNI's thread, so every
// access is locked; once remove() has returned, that handler is never called.
class CallbackList {
 public:
  XnStatus add(XnModuleStateChangedHandler handler, void* cookie, XnCallbackHandle& handle);
  void remove(XnCallbackHandle handle);
  void raise() const;

 private:
  struct Entry {
    std::uintptr_t id;
    XnModuleStateChangedHandler handler;
    void* cookie;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uintptr_t nextId_ = 1;
};

}  // namespace virtualcam
