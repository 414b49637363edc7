#pragma once

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <optional>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// What one single-subpass render pass renders into: the sample count, the colour
// attachments in attachment order and an optional depth-stencil attachment. The pipeline
// manager keeps one render pass per distinct layout, found by equality. A plain value; any
// thread.
struct RenderPassLayout {
    struct Attachment {
        // Sets "format", "postPassLayout" and "loadOp" on the element, each by the difference rule.
        void Serialize(tinyxml2::XMLElement& element, bool onlyDifferences, Attachment const& reference) const;

        bool operator==(Attachment const& other) const = default;

        vk::Format format = vk::Format::eUndefined;
        // The layout the image is in when the pass ends, and the one it is expected in at the
        // start when its contents are loaded.
        vk::ImageLayout postPassLayout = vk::ImageLayout::eUndefined;
        // eLoad, eClear or eDontCare; a render pass refuses eNoneEXT.
        vk::AttachmentLoadOp loadOp = vk::AttachmentLoadOp::eDontCare;
    };

    static constexpr Attachment DEFAULT_COLOR_ATTACHMENT{vk::Format::eR8G8B8A8Unorm,
                                                         vk::ImageLayout::eColorAttachmentOptimal,
                                                         vk::AttachmentLoadOp::eClear};

    // Sets "numMultiSamples" by the difference rule; adds one "ColorAttachment" child per
    // colour attachment with all three attributes always written; adds a
    // "DepthStencilAttachment" child, written by the difference rule against the empty
    // attachment {eUndefined, eUndefined, eDontCare}, unless `onlyDifferences` is set and the
    // depth-stencil attachment is that empty one. The reference's attachments are not consulted.
    void Serialize(tinyxml2::XMLElement& element, bool onlyDifferences, RenderPassLayout const& reference) const;

    bool operator==(RenderPassLayout const& other) const = default;

    vk::SampleCountFlagBits numMultiSamples = vk::SampleCountFlagBits::e1;
    boost::container::small_vector<Attachment, 2> colorAttachments;
    std::optional<Attachment> depthStencilAttachment;
};

}  // namespace kesh
