/*
 * Keeps handler and cookie pairs in a mutex-guarded list, each under an id that add() hands back
 * as the opaque handle. remove() deletes entries by that id, and raise() calls each handler in
 * registration order.
 */
#include "CallbackList.h"

#include <algorithm>

namespace virtualcam {

XnStatus CallbackList::add(XnModuleStateChangedHandler handler, void* cookie, XnCallbackHandle& handle) {
  if (handler == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and only grow, so a handle is never null and a removed handle is not handed out
  // again.
  const std::uintptr_t id = nextId_++;
  entries_.push_back({id, handler, cookie});
  handle = reinterpret_cast<XnCallbackHandle>(id);
  return XN_STATUS_OK;
}

void CallbackList::remove(XnCallbackHandle handle) {
  const auto id = reinterpret_cast<std::uintptr_t>(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown or already removed handle matches nothing and is ignored.
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; }),
      entries_.end());
}

void CallbackList::raise() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) entry.handler(entry.cookie);
}

}  // namespace virtualcam
