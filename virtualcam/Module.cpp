// The module's entry points: OpenNI loads this library, enumerates the two
// exported generators and creates them on demand.
#include "Guard.h"
#include "Nodes.h"

#include <XnModuleCppRegistratration.h>

#include <cstring>
#include <memory>

namespace virtualcam {

namespace {

void describe(XnProductionNodeType type, const char* name, XnProductionNodeDescription& description) {
  std::memset(&description, 0, sizeof(description));
  description.Type = type;
  std::strncpy(description.strVendor, kVendor, XN_MAX_NAME_LENGTH - 1);
  std::strncpy(description.strName, name, XN_MAX_NAME_LENGTH - 1);
  description.Version = kNodeVersion;
}

}  // namespace

template <class Node>
class NodeExporter : public xn::ModuleExportedProductionNode {
 public:
  void GetDescription(XnProductionNodeDescription* description) override {
    if (description != nullptr) describe(Node::kType, Node::kName, *description);
  }

  // Always available: there is no hardware to look for.
  XnStatus EnumerateProductionTrees(xn::Context& /*context*/, xn::NodeInfoList& trees,
                                    xn::EnumerationErrors* /*errors*/) override {
    return guardedStatus([&] {
      XnProductionNodeDescription description;
      describe(Node::kType, Node::kName, description);
      return trees.Add(description, nullptr, nullptr);
    });
  }

  XnStatus Create(xn::Context& context, const XnChar* /*instanceName*/, const XnChar* /*creationInfo*/,
                  xn::NodeInfoList* /*neededTrees*/, const XnChar* /*configurationDir*/,
                  xn::ModuleProductionNode** instance) override {
    if (instance == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    return guardedStatus([&] {
      const void* contextKey = context.GetUnderlyingObject();
      auto node = std::make_unique<Node>(SharedDevice::forContext(contextKey), contextKey);
      *instance = node.release();
      return XnStatus(XN_STATUS_OK);
    });
  }

  void Destroy(xn::ModuleProductionNode* instance) override {
    // Every node type has a virtual destructor through ModuleProductionNode.
    std::unique_ptr<xn::ModuleProductionNode> owned(instance);
  }
};

class ImageExporter : public NodeExporter<ImageNode> {};
class DepthExporter : public NodeExporter<DepthNode> {};

}  // namespace virtualcam

using virtualcam::DepthExporter;
using virtualcam::ImageExporter;

XN_EXPORT_MODULE(xn::Module)
XN_EXPORT_IMAGE(ImageExporter)
XN_EXPORT_DEPTH(DepthExporter)
