#pragma once

#include <tinyxml2.h>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>

namespace kesh {

// The attribute texts of the pipeline state descriptions' XML form, and the one rule their
// writers share. No state; any thread.

// "true" or "false".
std::string BoolToXMLText(bool value);
// printf's "%.8g" of the value widened to double: one third gives "0.33333334".
std::string FloatToXMLText(float value);
// printf's "%llu".
std::string UnsignedToXMLText(uint64_t value);
// "e" followed by Vulkan-Hpp's name of the value ("eR8G8B8A8Unorm", "eColorAttachmentOptimal",
// "e4"). A value Vulkan-Hpp has no name for gives its decimal number instead, so writing never
// fails.
std::string VulkanToXMLText(vk::Format value);
std::string VulkanToXMLText(vk::ImageLayout value);
std::string VulkanToXMLText(vk::AttachmentLoadOp value);
std::string VulkanToXMLText(vk::SampleCountFlagBits value);

// The difference rule: sets the attribute to `toText(value)` unless `onlyDifferences` is set
// and the value equals the reference's (by ==, so a float's -0 equals 0 and a NaN equals
// nothing). An attribute already on the element is overwritten in place.
template <typename T, typename ToText>
void WriteByDifference(tinyxml2::XMLElement& element, char const* name, T const& value, bool onlyDifferences,
                       T const& reference, ToText const& toText) {
    if (onlyDifferences && value == reference)
        return;
    std::string const text = toText(value);
    element.SetAttribute(name, text.c_str());
}

}  // namespace kesh
