/*
 * Turns booleans, numbers and Vulkan enumerators into XML attribute text. The Vulkan overloads
 * share one template, which puts the "e" prefix back on a known name and falls back to a decimal
 * number for the rest.
 */
#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <cinttypes>
#include <cstdio>

namespace kesh {

namespace {

template <typename Enum>
std::string NameOrNumber(Enum value) {
    std::string const name = vk::to_string(value);
    // Vulkan-Hpp prints an unnamed value as "invalid ( 0x... )".
    if (name.empty() || name.starts_with("invalid"))
        return std::to_string(static_cast<int64_t>(value));
    return "e" + name;
}

}  // namespace

std::string BoolToXMLText(bool value) {
    return value ? "true" : "false";
}

std::string FloatToXMLText(float value) {
    char text[32];
    // The shortest form within eight significant digits: 0.5f gives "0.5". The longest texts, such
    // as "-1.1754944e-38", fit the buffer easily.
    std::snprintf(text, sizeof(text), "%.8g", static_cast<double>(value));
    return text;
}

std::string UnsignedToXMLText(uint64_t value) {
    // The largest 64-bit value has 20 digits, which leaves room for the terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return text;
}

std::string VulkanToXMLText(vk::Format value) {
    return NameOrNumber(value);
}

std::string VulkanToXMLText(vk::ImageLayout value) {
    return NameOrNumber(value);
}

std::string VulkanToXMLText(vk::AttachmentLoadOp value) {
    return NameOrNumber(value);
}

std::string VulkanToXMLText(vk::SampleCountFlagBits value) {
    return NameOrNumber(value);
}

}  // namespace kesh
