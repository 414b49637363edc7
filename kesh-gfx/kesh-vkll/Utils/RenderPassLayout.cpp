/*
 * Writes a render pass layout into a caller's XML element, the sample count as an attribute and
 * each attachment as a child element. The layout's Serialize creates and links the children, then
 * has each attachment fill in its own.
 */
#include "kesh-gfx/kesh-vkll/Utils/RenderPassLayout.h"

#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <tinyxml2.h>

namespace kesh {

namespace {

// What a depth-stencil attachment is compared with: a default attachment.
constexpr RenderPassLayout::Attachment kEmptyAttachment{};

// As a template over the enum type, one instantiation can be passed to WriteByDifference as its
// text converter.
template <typename Enum>
std::string EnumText(Enum value) {
    return VulkanToXMLText(value);
}

}  // namespace

void RenderPassLayout::Attachment::Serialize(tinyxml2::XMLElement& element, bool onlyDifferences,
                                             Attachment const& reference) const {
    WriteByDifference(element, "format", format, onlyDifferences, reference.format, EnumText<vk::Format>);
    WriteByDifference(element, "postPassLayout", postPassLayout, onlyDifferences, reference.postPassLayout,
                      EnumText<vk::ImageLayout>);
    WriteByDifference(element, "loadOp", loadOp, onlyDifferences, reference.loadOp, EnumText<vk::AttachmentLoadOp>);
}

void RenderPassLayout::Serialize(tinyxml2::XMLElement& element, bool onlyDifferences,
                                 RenderPassLayout const& reference) const {
    WriteByDifference(element, "numMultiSamples", numMultiSamples, onlyDifferences, reference.numMultiSamples,
                      EnumText<vk::SampleCountFlagBits>);
    // tinyxml2 nodes belong to the document that made them and can be inserted only there, so
    // children come from the element's own document and are not freed here.
    tinyxml2::XMLDocument& document = *element.GetDocument();
    for (Attachment const& attachment : colorAttachments) {
        tinyxml2::XMLElement* child = document.NewElement("ColorAttachment");
        element.InsertEndChild(child);
        attachment.Serialize(*child, false, DEFAULT_COLOR_ATTACHMENT);
    }
    if (!depthStencilAttachment)
        return;
    // Here a present but empty attachment leaves the same XML as an absent one.
    if (onlyDifferences && *depthStencilAttachment == kEmptyAttachment)
        return;
    tinyxml2::XMLElement* child = document.NewElement("DepthStencilAttachment");
    element.InsertEndChild(child);
    depthStencilAttachment->Serialize(*child, onlyDifferences, kEmptyAttachment);
}

}  // namespace kesh
