#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <juce_core/juce_core.h>

#include <string_view>

namespace kesh {

// Our UTF-8 texts and paths as JUCE's, and back.
inline juce::String ToJuce(String const& text) {
    return juce::String::fromUTF8(text.GetCString(), static_cast<int>(text.GetNumBytes()));
}
inline String FromJuce(juce::String const& text) {
    return String(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()));
}
inline juce::File ToJuceFile(File const& file) {
    return juce::File(ToJuce(file.GetPath()));
}

}  // namespace kesh
