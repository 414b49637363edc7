#pragma once

#include "kesh-core/EnumNames.h"
#include "kesh-core/String.h"
#include "kesh-core/Version.h"

#include <boost/container/small_vector.hpp>
#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

class File;
class InputStream;

// Typed attributes over tinyxml2 elements. Every reader takes a default and assigns it for
// a missing, malformed or mistyped attribute; nothing here logs for a bad attribute.
// Every writer can be asked to leave out a value equal to its default (`onlyIfDifferent`),
// and then leaves an attribute already on the element untouched. A new attribute goes after
// the existing ones; an existing one keeps its place. No state: any thread, one document
// per thread at a time.

void WriteTo(tinyxml2::XMLElement& element, char const* name, String const& value, bool onlyIfDifferent,
             String const& defaultValue);

// The path text (a folder's ends with "/").
void WriteTo(tinyxml2::XMLElement& element, char const* name, File const& value, bool onlyIfDifferent,
             File const& defaultValue);
// The attributes "major", "minor", "micro" (decimal) and "releaseType" (by name), each
// compared with the same part of the default: only the differing parts are written when asked.
// Read it back part by part with the uint8, uint16 and ReleaseType readers.
void WriteTo(tinyxml2::XMLElement& element, Version const& value, bool onlyIfDifferent, Version const& defaultValue);

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, String& value, String const& defaultValue);
// Numbers are decimal, or hexadecimal after "0x" (leading white space allowed); text after
// the number is ignored. Out-of-range values saturate at the target's limits; a negative
// decimal read by an unsigned reader wraps to a huge value first, so it saturates too.
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint8_t& value, uint8_t defaultValue);
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint16_t& value, uint16_t defaultValue);
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, int& value, int defaultValue);
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint64_t& value, uint64_t defaultValue);
// "ALPHA", "BETA" or "RELEASE" exactly (case and blanks count); the default for anything else.
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ReleaseType& value, ReleaseType defaultValue);
// Any enumeration with a name table (EnumNames.h): the enumerator whose name is the
// attribute's text exactly (case-sensitive); the default for a missing attribute, an
// unknown name or a text with bytes of 0x80 or above.
template <NamedEnum Enum>
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, Enum& value, Enum defaultValue) {
    char const* text = element.Attribute(name);
    std::optional<Enum> const found = text != nullptr && String::IsASCII(text) ? EnumFromName<Enum>(text) : std::nullopt;
    value = found.value_or(defaultValue);
}

// The whole document, one element per line, indented by one tab per level.
String XMLToString(tinyxml2::XMLDocument const& document);
// The parsed document; empty (and one error line) when the text is not well-formed XML.
std::unique_ptr<tinyxml2::XMLDocument> StringToXML(char const* text);
// The document in the stream's whole content, read from its current location; empty (and one
// error line) when fewer bytes than the stream's total size arrive or the text is no XML.
std::unique_ptr<tinyxml2::XMLDocument> StreamToXML(InputStream& stream);
// Empty, with one error line, when the file can't be opened or holds no well-formed XML.
std::unique_ptr<tinyxml2::XMLDocument> FileToXML(File const& file);

using XMLElementList = boost::container::small_vector<tinyxml2::XMLElement const*, 16>;
// The child elements in document order; all of them for a null name, else those whose name
// is exactly `name`. Comments and text are skipped.
XMLElementList GetChildElements(tinyxml2::XMLElement const& parent, char const* name);

}  // namespace kesh
