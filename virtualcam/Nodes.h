// The Image and Depth generators the module exports.
#pragma once

#include "CallbackList.h"
#include "CameraModel.h"
#include "FrameFiles.h"
#include "FrameTicker.h"
#include "Scene.h"
#include "SharedDevice.h"

#include <XnModuleCppInterface.h>

#include <memory>
#include <string>
#include <vector>

namespace virtualcam {

// What both generators share: generation state, frame pacing, the single
// 640x480 output mode and the FrameRate property.
template <class GeneratorInterface>
class GeneratorNode : public GeneratorInterface {
 public:
  explicit GeneratorNode(std::shared_ptr<SharedDevice> device);
  ~GeneratorNode() override;
  GeneratorNode(const GeneratorNode&) = delete;
  GeneratorNode& operator=(const GeneratorNode&) = delete;

  // FrameRate goes to the SharedDevice, so a change made through either generator paces every node
  // of the context. If the clock is running, the device first re-anchors at the start of the
  // current tick so that frame numbers keep rising. Any other name falls through to
  // setNodeIntProperty.
  XnStatus SetIntProperty(const XnChar* name, XnUInt64 value) override;
  XnStatus GetIntProperty(const XnChar* name, XnUInt64& value) const override;

  XnStatus StartGenerating() override;
  XnBool IsGenerating() override;
  void StopGenerating() override;
  XnStatus RegisterToGenerationRunningChange(XnModuleStateChangedHandler handler, void* cookie,
                                             XnCallbackHandle& handle) override;
  void UnregisterFromGenerationRunningChange(XnCallbackHandle handle) override;
  XnStatus RegisterToNewDataAvailable(XnModuleStateChangedHandler handler, void* cookie,
                                      XnCallbackHandle& handle) override;
  void UnregisterFromNewDataAvailable(XnCallbackHandle handle) override;
  XnBool IsNewDataAvailable(XnUInt64& timestamp) override;
  XnStatus UpdateData() override;
  XnUInt64 GetTimestamp() override;
  XnUInt32 GetFrameID() override;

  XnUInt32 GetSupportedMapOutputModesCount() override;
  XnStatus GetSupportedMapOutputModes(XnMapOutputMode modes[], XnUInt32& count) override;
  XnStatus SetMapOutputMode(const XnMapOutputMode& mode) override;
  XnStatus GetMapOutputMode(XnMapOutputMode& mode) override;
  XnStatus RegisterToMapOutputModeChange(XnModuleStateChangedHandler handler, void* cookie,
                                         XnCallbackHandle& handle) override;
  void UnregisterFromMapOutputModeChange(XnCallbackHandle handle) override;

 protected:
  // The node's own int properties, behind the shared ones.
  virtual XnStatus setNodeIntProperty(const std::string& name, XnUInt64 value);
  virtual XnStatus getNodeIntProperty(const std::string& name, XnUInt64& value) const;
  // Fills the node's map with the given frame; called once per frame.
  virtual void produceFrame(XnUInt32 frameId) = 0;

  // The reference stays valid for the node's whole life because device_ holds a share of the
  // device's ownership.
  SharedDevice& device() const { return *device_; }

 private:
  // Shared with the other generator of the same context. The device registry keeps only weak
  // entries, so the device lives exactly as long as the nodes holding these pointers.
  std::shared_ptr<SharedDevice> device_;
  // This node's place in the shared frame sequence. lastFrameId starts at 0, so the first latched
  // frame, numbered from 1, always counts as new. pollFrame only reads the cursor, while
  // claimFrame advances it. Every node of a round therefore gets the same latched frame.
  SharedDevice::Cursor cursor_;
  // A frameId of 0 means no frame has been taken yet. The timestamp counts microseconds since the
  // shared clock started, not since this node started.
  FrameStamp current_;
  bool generating_ = false;
  CallbackList generationHandlers_;
  CallbackList newDataHandlers_;
  CallbackList outputModeHandlers_;  // the mode never changes, but OpenNI registers
  FrameTicker ticker_;               // last: it stops before the handlers go
};

class ImageNode : public GeneratorNode<xn::ModuleImageGenerator> {
 public:
  static constexpr XnProductionNodeType kType = XN_NODE_TYPE_IMAGE;
  static constexpr const char* kName = kImageNodeName;

  ImageNode(std::shared_ptr<SharedDevice> device, const void* contextKey);

  XnStatus SetStringProperty(const XnChar* name, const XnChar* value) override;
  XnStatus GetStringProperty(const XnChar* name, XnChar* value, XnUInt32 size) const override;

  XnUInt32 GetDataSize() override;
  XnUInt8* GetImageMap() override;
  XnBool IsPixelFormatSupported(XnPixelFormat format) override;
  XnStatus SetPixelFormat(XnPixelFormat format) override;
  XnPixelFormat GetPixelFormat() override;
  XnStatus RegisterToPixelFormatChange(XnModuleStateChangedHandler handler, void* cookie,
                                       XnCallbackHandle& handle) override;
  void UnregisterFromPixelFormatChange(XnCallbackHandle handle) override;

 protected:
  void produceFrame(XnUInt32 frameId) override;

 private:
  // Holds 640x480 pixels in rows, with pixel (u, v) at index v * 640 + u, the layout renderColour
  // writes.
  std::vector<XnRGB24Pixel> map_;
  FileFrame<XnRGB24Pixel> fileFrame_;
  // Renders incrementally into map_. When the view point is unchanged, only the window the sliding
  // object left and entered is recast. So map_ must still hold the previous rendered frame, or
  // invalidate() must be called first.
  SceneRenderer renderer_;
  CallbackList pixelFormatHandlers_;  // the format never changes
};

// Implements the alternative view point interface itself, so the capability needs no separate
// object.
class DepthNode : public GeneratorNode<xn::ModuleDepthGenerator>,
                  public xn::ModuleAlternativeViewPointInterface {
 public:
  static constexpr XnProductionNodeType kType = XN_NODE_TYPE_DEPTH;
  static constexpr const char* kName = kDepthNodeName;

  DepthNode(std::shared_ptr<SharedDevice> device, const void* contextKey);

  XnBool IsCapabilitySupported(const XnChar* capability) override;
  XnStatus SetRealProperty(const XnChar* name, XnDouble value) override;
  XnStatus GetRealProperty(const XnChar* name, XnDouble& value) const override;
  XnStatus SetStringProperty(const XnChar* name, const XnChar* value) override;
  XnStatus GetStringProperty(const XnChar* name, XnChar* value, XnUInt32 size) const override;

  XnUInt32 GetDataSize() override;
  XnDepthPixel* GetDepthMap() override;
  XnDepthPixel GetDeviceMaxDepth() override;
  void GetFieldOfView(XnFieldOfView& fieldOfView) override;
  XnStatus RegisterToFieldOfViewChange(XnModuleStateChangedHandler handler, void* cookie,
                                       XnCallbackHandle& handle) override;
  void UnregisterFromFieldOfViewChange(XnCallbackHandle handle) override;
  // Can return this node, which is itself the view point interface.
  xn::ModuleAlternativeViewPointInterface* GetAlternativeViewPointInterface() override;

  XnBool IsViewPointSupported(xn::ProductionNode& other) override;
  XnStatus SetViewPoint(xn::ProductionNode& other) override;
  XnBool IsViewPointAs(xn::ProductionNode& other) override;
  XnStatus ResetViewPoint() override;
  XnStatus RegisterToViewPointChange(XnModuleStateChangedHandler handler, void* cookie,
                                     XnCallbackHandle& handle) override;
  void UnregisterFromViewPointChange(XnCallbackHandle handle) override;

 protected:
  XnStatus setNodeIntProperty(const std::string& name, XnUInt64 value) override;
  XnStatus getNodeIntProperty(const std::string& name, XnUInt64& value) const override;
  void produceFrame(XnUInt32 frameId) override;

 private:
  bool isColourNodeOfThisContext(xn::ProductionNode& other) const;
  double focalLength() const;
  void lensChanged();

  const void* contextKey_;
  // Holds millimetre depths in the same row layout as the image map. A 0 marks a pixel with no
  // reading.
  std::vector<XnDepthPixel> map_;
  FileFrame<XnDepthPixel> fileFrame_;
  // Its cached window is dropped whenever the focal length, the view point's X offset or the
  // maximum depth differs from the last render. Changing any of them makes the next frame a full
  // recast.
  SceneRenderer renderer_;
  XnUInt64 zeroPlaneDistance_ = kDefaultZeroPlaneDistance;
  double zeroPlanePixelSize_ = kDefaultZeroPlanePixelSize;
  // Passed to renderDepth. A surface whose rounded depth in millimetres exceeds it reads 0. For
  // example, the corridor end at 13 m gives 13000 and reads 0 under any smaller limit.
  XnDepthPixel maxDepth_ = static_cast<XnDepthPixel>(kDefaultMaxDepth);
  bool registeredToColour_ = false;
  std::string viewPointNode_;  // the image node's name while registered
  CallbackList fieldOfViewHandlers_;
  CallbackList viewPointHandlers_;
};

}  // namespace virtualcam
