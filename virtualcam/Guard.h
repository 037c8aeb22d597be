// Nothing may propagate out of a module entry point into OpenNI's C code.
#pragma once

#include <XnOS.h>
#include <XnStatus.h>

#include <new>

namespace virtualcam {

template <class Body>
XnStatus guardedStatus(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return XN_STATUS_ALLOC_FAILED;
  } catch (...) {
    return XN_STATUS_ERROR;
  }
}

template <class Value, class Body>
Value guardedValue(Value fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class Body>
void guardedVoid(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace virtualcam
