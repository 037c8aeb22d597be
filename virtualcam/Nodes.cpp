/*
 * Implements the image and depth generators on a shared template. GeneratorNode handles the
 * FrameRate property, starting and stopping, and the map output mode. On UpdateData it claims the
 * device's frame through this node's cursor and asks the subclass to produce it only when the
 * frame id has changed. Each subclass fills its map from a loaded PNG or from the renderer.
 * DepthNode also owns the lens properties, pushes its focal length to the device at creation and
 * on each change, and tracks registration to the image node's view point.
 */
#include "Nodes.h"

#include "FrameFiles.h"
#include "Guard.h"
#include "Scene.h"

#include <XnPrdNode.h>
#include <XnPrdNodeInfo.h>

#include <cmath>
#include <cstring>

namespace virtualcam {

namespace {

// Names are compared exactly and case-sensitively. Every node handles FrameRate; each other
// property is handled only by the node that owns it.
constexpr const char* kFrameRateProperty = "FrameRate";
constexpr const char* kImageFileProperty = "ImageFile";
constexpr const char* kDepthFileProperty = "DepthFile";
constexpr const char* kMaxDepthProperty = "MaxDepth";
constexpr const char* kZeroPlaneDistanceProperty = "ZPD";
constexpr const char* kZeroPlanePixelSizeProperty = "ZPPS";

// 65535 is the largest XnDepthPixel, so the cast of MaxDepth in setNodeIntProperty cannot
// truncate.
constexpr XnUInt64 kMaxZeroPlaneDistance = 100000;
constexpr XnUInt64 kMaxDepthLimit = 65535;

// The text and its terminator are copied only when they fit: a 10-character path needs size 11 or
// more. Otherwise the result is OUTPUT_BUFFER_OVERFLOW and the buffer is left unwritten.
XnStatus copyString(const std::string& text, XnChar* buffer, XnUInt32 size) {
  if (buffer == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
  if (text.size() >= size) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return XN_STATUS_OK;
}

// The string property `property` naming a node's frame file.
template <class Pixel>
XnStatus setFileProperty(const char* property, const XnChar* name, const XnChar* value,
                         FileFrame<Pixel>& frame) {
  // The null checks come before the name comparison, so a null value is reported even for a name
  // this node does not own.
  if (name == nullptr || value == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  if (std::strcmp(name, property) != 0) return XN_STATUS_NO_SUCH_PROPERTY;
  // Only the load needs the guard, because decoding and allocating can throw. The status itself
  // comes from FileFrame::load.
  return guardedStatus([&] { return frame.load(value); });
}

template <class Pixel>
XnStatus getFileProperty(const char* property, const XnChar* name, const FileFrame<Pixel>& frame,
                         XnChar* value, XnUInt32 size) {
  if (name == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  if (std::strcmp(name, property) != 0) return XN_STATUS_NO_SUCH_PROPERTY;
  // Returns the path last loaded successfully; an empty string means the rendered scene is in use.
  return copyString(frame.path(), value, size);
}

}  // namespace

// ---------------------------------------------------------------------------
// GeneratorNode

template <class GeneratorInterface>
GeneratorNode<GeneratorInterface>::GeneratorNode(std::shared_ptr<SharedDevice> device)
    : device_(std::move(device)), ticker_(*device_, newDataHandlers_) {}

template <class GeneratorInterface>
GeneratorNode<GeneratorInterface>::~GeneratorNode() {
  // Stopping joins the ticker thread, so it no longer reads the device or raises new-data handlers
  // while the node is torn down.
  guardedVoid([&] { ticker_.stop(); });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::SetIntProperty(const XnChar* name, XnUInt64 value) {
  if (name == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  return guardedStatus([&] {
    const std::string property(name);
    // Any other name goes to the subclass hook, which answers NO_SUCH_PROPERTY unless a subclass
    // overrides it.
    if (property != kFrameRateProperty) return setNodeIntProperty(property, value);
    // Accepts 1 to 1000 inclusive; 0 gives BAD_PARAM. The rate is stored on the device rather than
    // on the node.
    if (value < kMinFrameRate || value > kMaxFrameRate) return XnStatus(XN_STATUS_BAD_PARAM);
    device_->setFrameRate(static_cast<XnUInt32>(value));
    return XnStatus(XN_STATUS_OK);
  });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::GetIntProperty(const XnChar* name, XnUInt64& value) const {
  if (name == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  return guardedStatus([&] {
    const std::string property(name);
    if (property != kFrameRateProperty) return getNodeIntProperty(property, value);
    value = device_->frameRate();
    return XnStatus(XN_STATUS_OK);
  });
}

// Default hooks for a node without integer properties of its own; DepthNode supplies its own.
template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::setNodeIntProperty(const std::string&, XnUInt64) {
  return XN_STATUS_NO_SUCH_PROPERTY;
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::getNodeIntProperty(const std::string&, XnUInt64&) const {
  return XN_STATUS_NO_SUCH_PROPERTY;
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::StartGenerating() {
  return guardedStatus([&] {
    // Starting twice does nothing and raises no event.
    if (generating_) return XnStatus(XN_STATUS_OK);
    // The clock starts before the ticker thread, which asks the device for its next due time as
    // soon as it runs.
    device_->startClock();
    ticker_.start();
    generating_ = true;
    // Raised after generating_ is set, so a handler calling IsGenerating sees TRUE.
    generationHandlers_.raise();
    return XnStatus(XN_STATUS_OK);
  });
}

template <class GeneratorInterface>
XnBool GeneratorNode<GeneratorInterface>::IsGenerating() {
  return generating_;
}

template <class GeneratorInterface>
void GeneratorNode<GeneratorInterface>::StopGenerating() {
  guardedVoid([&] {
    if (!generating_) return;
    // Joining the ticker first means no new-data event arrives after generating_ turns false.
    ticker_.stop();
    generating_ = false;
    generationHandlers_.raise();
  });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::RegisterToGenerationRunningChange(
    XnModuleStateChangedHandler handler, void* cookie, XnCallbackHandle& handle) {
  return guardedStatus([&] { return generationHandlers_.add(handler, cookie, handle); });
}

template <class GeneratorInterface>
void GeneratorNode<GeneratorInterface>::UnregisterFromGenerationRunningChange(XnCallbackHandle handle) {
  guardedVoid([&] { generationHandlers_.remove(handle); });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::RegisterToNewDataAvailable(XnModuleStateChangedHandler handler,
                                                                       void* cookie,
                                                                       XnCallbackHandle& handle) {
  return guardedStatus([&] { return newDataHandlers_.add(handler, cookie, handle); });
}

template <class GeneratorInterface>
void GeneratorNode<GeneratorInterface>::UnregisterFromNewDataAvailable(XnCallbackHandle handle) {
  guardedVoid([&] { newDataHandlers_.remove(handle); });
}

template <class GeneratorInterface>
XnBool GeneratorNode<GeneratorInterface>::IsNewDataAvailable(XnUInt64& timestamp) {
  return guardedValue<XnBool>(FALSE, [&]() -> XnBool {
    // A stopped node reports no new data. Otherwise the device decides through this node's cursor,
    // and timestamp is written only when a newer frame is due.
    if (!generating_) return FALSE;
    FrameStamp next;
    const bool fresh = device_->pollFrame(cursor_, next);
    if (fresh) timestamp = next.timestamp;
    return fresh;
  });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::UpdateData() {
  return guardedStatus([&] {
    // Updating a stopped node keeps the last frame and succeeds.
    if (!generating_) return XnStatus(XN_STATUS_OK);
    const FrameStamp frame = device_->claimFrame(cursor_);
    // Two updates within one frame period claim the same id, so the frame is produced only once.
    if (frame.frameId != current_.frameId) {
      produceFrame(frame.frameId);
      current_ = frame;
    }
    return XnStatus(XN_STATUS_OK);
  });
}

template <class GeneratorInterface>
XnUInt64 GeneratorNode<GeneratorInterface>::GetTimestamp() {
  // This is the frame last produced by UpdateData, not the newest one that is due.
  return current_.timestamp;
}

template <class GeneratorInterface>
XnUInt32 GeneratorNode<GeneratorInterface>::GetFrameID() {
  return current_.frameId;
}

template <class GeneratorInterface>
XnUInt32 GeneratorNode<GeneratorInterface>::GetSupportedMapOutputModesCount() {
  return 1;
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::GetSupportedMapOutputModes(XnMapOutputMode modes[],
                                                                       XnUInt32& count) {
  if (modes == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
  // count carries the caller's capacity on entry. With room for one entry, the single 640x480 mode
  // at the nominal 30 is written, whatever FrameRate is.
  if (count < 1) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
  modes[0] = XnMapOutputMode{kWidth, kHeight, kDefaultFrameRate};
  count = 1;
  return XN_STATUS_OK;
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::SetMapOutputMode(const XnMapOutputMode& mode) {
  return guardedStatus([&] {
    // One resolution; the rate is the FrameRate property's, or the nominal 30.
    const bool supported = mode.nXRes == kWidth && mode.nYRes == kHeight &&
                           (mode.nFPS == kDefaultFrameRate || mode.nFPS == device_->frameRate());
    // Nothing is stored either way. With FrameRate 60, for example, both 30 and 60 pass, so a
    // caller that sets the listed mode still succeeds.
    return supported ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_BAD_PARAM);
  });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::GetMapOutputMode(XnMapOutputMode& mode) {
  return guardedStatus([&] {
    // Reports the live FrameRate, which can differ from the 30 listed among the supported modes.
    mode = XnMapOutputMode{kWidth, kHeight, device_->frameRate()};
    return XnStatus(XN_STATUS_OK);
  });
}

template <class GeneratorInterface>
XnStatus GeneratorNode<GeneratorInterface>::RegisterToMapOutputModeChange(XnModuleStateChangedHandler handler,
                                                                          void* cookie,
                                                                          XnCallbackHandle& handle) {
  return guardedStatus([&] { return outputModeHandlers_.add(handler, cookie, handle); });
}

template <class GeneratorInterface>
void GeneratorNode<GeneratorInterface>::UnregisterFromMapOutputModeChange(XnCallbackHandle handle) {
  guardedVoid([&] { outputModeHandlers_.remove(handle); });
}

// The template's members are defined only in this file, so both generator kinds are instantiated
// here.
template class GeneratorNode<xn::ModuleImageGenerator>;
template class GeneratorNode<xn::ModuleDepthGenerator>;

// ---------------------------------------------------------------------------
// ImageNode

ImageNode::ImageNode(std::shared_ptr<SharedDevice> device, const void* /*contextKey*/)
    : GeneratorNode(std::move(device)), map_(kPixelCount, XnRGB24Pixel{0, 0, 0}) {}

XnStatus ImageNode::SetStringProperty(const XnChar* name, const XnChar* value) {
  return setFileProperty(kImageFileProperty, name, value, fileFrame_);
}

XnStatus ImageNode::GetStringProperty(const XnChar* name, XnChar* value, XnUInt32 size) const {
  return getFileProperty(kImageFileProperty, name, fileFrame_, value, size);
}

XnUInt32 ImageNode::GetDataSize() {
  return kPixelCount * sizeof(XnRGB24Pixel);
}

XnUInt8* ImageNode::GetImageMap() {
  // Points into map_, which produceFrame overwrites in place at each new frame.
  return reinterpret_cast<XnUInt8*>(map_.data());
}

XnBool ImageNode::IsPixelFormatSupported(XnPixelFormat format) {
  return format == XN_PIXEL_FORMAT_RGB24;
}

XnStatus ImageNode::SetPixelFormat(XnPixelFormat format) {
  // RGB24 is the only format, so setting it succeeds and changes nothing.
  return format == XN_PIXEL_FORMAT_RGB24 ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_BAD_PARAM);
}

XnPixelFormat ImageNode::GetPixelFormat() {
  return XN_PIXEL_FORMAT_RGB24;
}

XnStatus ImageNode::RegisterToPixelFormatChange(XnModuleStateChangedHandler handler, void* cookie,
                                                XnCallbackHandle& handle) {
  return guardedStatus([&] { return pixelFormatHandlers_.add(handler, cookie, handle); });
}

void ImageNode::UnregisterFromPixelFormatChange(XnCallbackHandle handle) {
  guardedVoid([&] { pixelFormatHandlers_.remove(handle); });
}

void ImageNode::produceFrame(XnUInt32 frameId) {
  if (fileFrame_.copyTo(map_.data())) {
    // A file frame bypasses the renderer, so the renderer is invalidated because map_ no longer
    // holds its output.
    renderer_.invalidate();
    return;
  }
  // The colour view reads its focal length from the device, which DepthNode keeps in step with its
  // lens, and has no side offset.
  renderer_.renderColour(frameId, ViewPoint{device().focalLength(), 0.0}, map_.data());
}

// ---------------------------------------------------------------------------
// DepthNode

DepthNode::DepthNode(std::shared_ptr<SharedDevice> device, const void* contextKey)
    : GeneratorNode(std::move(device)), contextKey_(contextKey), map_(kPixelCount, 0) {
  // Pushes this node's lens to the device right away, so the colour view matches the depth view
  // from the start.
  this->device().setFocalLength(focalLength());
}

XnBool DepthNode::IsCapabilitySupported(const XnChar* capability) {
  // Only the alternative view point capability is claimed, and the node serves it itself.
  return capability != nullptr && std::strcmp(capability, XN_CAPABILITY_ALTERNATIVE_VIEW_POINT) == 0;
}

XnStatus DepthNode::setNodeIntProperty(const std::string& name, XnUInt64 value) {
  if (name == kMaxDepthProperty) {
    if (value < 1 || value > kMaxDepthLimit) return XN_STATUS_BAD_PARAM;
    // The value is what GetDeviceMaxDepth reports and what renderDepth receives.
    maxDepth_ = static_cast<XnDepthPixel>(value);
    return XN_STATUS_OK;
  }
  if (name == kZeroPlaneDistanceProperty) {
    // Accepts 1 to 100000 mm. With ZPPS 0.1042 that gives a focal length from about 4.8 px to
    // 479846 px.
    if (value < 1 || value > kMaxZeroPlaneDistance) return XN_STATUS_BAD_PARAM;
    zeroPlaneDistance_ = value;
    lensChanged();
    return XN_STATUS_OK;
  }
  return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus DepthNode::getNodeIntProperty(const std::string& name, XnUInt64& value) const {
  if (name == kMaxDepthProperty) {
    value = maxDepth_;
    return XN_STATUS_OK;
  }
  if (name == kZeroPlaneDistanceProperty) {
    value = zeroPlaneDistance_;
    return XN_STATUS_OK;
  }
  return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus DepthNode::SetRealProperty(const XnChar* name, XnDouble value) {
  if (name == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  if (std::strcmp(name, kZeroPlanePixelSizeProperty) != 0) return XN_STATUS_NO_SUCH_PROPERTY;
  // NaN, infinities, zero and negatives are rejected before anything changes, since the focal
  // length divides by ZPPS. For example, ZPPS 0.2 with ZPD 120 gives 300 px.
  if (!std::isfinite(value) || value <= 0.0) return XN_STATUS_BAD_PARAM;
  return guardedStatus([&] {
    zeroPlanePixelSize_ = value;
    lensChanged();
    return XnStatus(XN_STATUS_OK);
  });
}

XnStatus DepthNode::GetRealProperty(const XnChar* name, XnDouble& value) const {
  if (name == nullptr) return XN_STATUS_NULL_INPUT_PTR;
  if (std::strcmp(name, kZeroPlanePixelSizeProperty) != 0) return XN_STATUS_NO_SUCH_PROPERTY;
  value = zeroPlanePixelSize_;
  return XN_STATUS_OK;
}

XnStatus DepthNode::SetStringProperty(const XnChar* name, const XnChar* value) {
  return setFileProperty(kDepthFileProperty, name, value, fileFrame_);
}

XnStatus DepthNode::GetStringProperty(const XnChar* name, XnChar* value, XnUInt32 size) const {
  return getFileProperty(kDepthFileProperty, name, fileFrame_, value, size);
}

XnUInt32 DepthNode::GetDataSize() {
  return kPixelCount * sizeof(XnDepthPixel);
}

XnDepthPixel* DepthNode::GetDepthMap() {
  return map_.data();
}

XnDepthPixel DepthNode::GetDeviceMaxDepth() {
  return maxDepth_;
}

void DepthNode::GetFieldOfView(XnFieldOfView& fieldOfView) {
  const double focal = focalLength();
  // Uses the pinhole model. At 575.8 px, HFOV is 2·atan(320/575.8) ≈ 1.015 rad (58.1°) and VFOV is
  // 2·atan(240/575.8) ≈ 0.790 rad (45.2°).
  fieldOfView.fHFOV = 2.0 * std::atan(kCentreU / focal);
  fieldOfView.fVFOV = 2.0 * std::atan(kCentreV / focal);
}

XnStatus DepthNode::RegisterToFieldOfViewChange(XnModuleStateChangedHandler handler, void* cookie,
                                                XnCallbackHandle& handle) {
  return guardedStatus([&] { return fieldOfViewHandlers_.add(handler, cookie, handle); });
}

void DepthNode::UnregisterFromFieldOfViewChange(XnCallbackHandle handle) {
  guardedVoid([&] { fieldOfViewHandlers_.remove(handle); });
}

xn::ModuleAlternativeViewPointInterface* DepthNode::GetAlternativeViewPointInterface() {
  // The node implements the view-point interface itself, so there is no separate object to own.
  return this;
}

XnBool DepthNode::IsViewPointSupported(xn::ProductionNode& other) {
  // Only this module's image node from the same context qualifies.
  return guardedValue<XnBool>(FALSE, [&] { return XnBool(isColourNodeOfThisContext(other)); });
}

XnStatus DepthNode::SetViewPoint(xn::ProductionNode& other) {
  return guardedStatus([&] {
    // An invalid node gives NULL_INPUT_PTR; an image node of another vendor, name or context gives
    // BAD_PARAM.
    if (!other.IsValid()) return XnStatus(XN_STATUS_NULL_INPUT_PTR);
    if (!isColourNodeOfThisContext(other)) return XnStatus(XN_STATUS_BAD_PARAM);
    // The view point is remembered by node name and takes effect at the next produced frame.
    // Handlers are raised even when the same node is set again.
    registeredToColour_ = true;
    viewPointNode_ = other.GetName();
    viewPointHandlers_.raise();
    return XnStatus(XN_STATUS_OK);
  });
}

XnBool DepthNode::IsViewPointAs(xn::ProductionNode& other) {
  return guardedValue<XnBool>(FALSE, [&] {
    return XnBool(registeredToColour_ && isColourNodeOfThisContext(other) &&
                  viewPointNode_ == other.GetName());
  });
}

XnStatus DepthNode::ResetViewPoint() {
  return guardedStatus([&] {
    // Resetting while unregistered changes nothing and raises no event.
    if (registeredToColour_) {
      registeredToColour_ = false;
      viewPointNode_.clear();
      viewPointHandlers_.raise();
    }
    return XnStatus(XN_STATUS_OK);
  });
}

XnStatus DepthNode::RegisterToViewPointChange(XnModuleStateChangedHandler handler, void* cookie,
                                              XnCallbackHandle& handle) {
  return guardedStatus([&] { return viewPointHandlers_.add(handler, cookie, handle); });
}

void DepthNode::UnregisterFromViewPointChange(XnCallbackHandle handle) {
  guardedVoid([&] { viewPointHandlers_.remove(handle); });
}

void DepthNode::produceFrame(XnUInt32 frameId) {
  // File frames are delivered as they are, whatever the view point or range.
  if (fileFrame_.copyTo(map_.data())) {
    renderer_.invalidate();
    return;
  }
  // Unregistered depth is rendered from the depth camera's own position, offset by -0.025 m.
  // Registered depth uses the colour camera's position, so its pixels line up with the image map.
  const double offset = registeredToColour_ ? 0.0 : kDepthCameraOffsetMetres;
  renderer_.renderDepth(frameId, ViewPoint{focalLength(), offset}, maxDepth_, map_.data());
}

bool DepthNode::isColourNodeOfThisContext(xn::ProductionNode& other) const {
  XnNodeHandle handle = other.GetHandle();
  if (handle == nullptr) return false;
  XnNodeInfo* info = xnGetNodeInfo(handle);
  const XnProductionNodeDescription* description = info == nullptr ? nullptr : xnNodeInfoGetDescription(info);
  // A match needs the image type, this module's vendor and the image node's name, and then the
  // same context.
  if (description == nullptr || description->Type != XN_NODE_TYPE_IMAGE ||
      std::strcmp(description->strVendor, kVendor) != 0 ||
      std::strcmp(description->strName, kImageNodeName) != 0)
    return false;
  // The context comes back with a reference, which is released right after the comparison.
  XnContext* context = xnGetRefContextFromNodeHandle(handle);
  const bool sameContext = context != nullptr && context == contextKey_;
  if (context != nullptr) xnContextRelease(context);
  return sameContext;
}

double DepthNode::focalLength() const {
  // Recomputed from ZPD and ZPPS on each call, so there is no cached value to keep in step.
  return focalLengthPixels(static_cast<double>(zeroPlaneDistance_), zeroPlanePixelSize_);
}

// OpenNI caches the field of view when the node is created; the handlers make
// it fetch the new one, and the colour camera shares the lens.
void DepthNode::lensChanged() {
  // The device is updated before the handlers run, so both the image node's renderer and this
  // node's field of view follow the new lens.
  device().setFocalLength(focalLength());
  fieldOfViewHandlers_.raise();
}

}  // namespace virtualcam
