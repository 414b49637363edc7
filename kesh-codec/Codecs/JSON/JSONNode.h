#pragma once

#include "kesh-core/String.h"

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

// Documents nested deeper than this are refused at load, as a parse error.
inline constexpr size_t kJSONMaxNestingDepth = 256;

// A handle on one value inside a shared JSON document. Copies, children, members and array
// elements share the document, which lives as long as any node refers into it. A node is
// valid (document and value) or empty (neither); every access through an empty node yields
// an empty node, and readers give their defaults.
//
// The document is not guarded: the nodes of one document are used by one thread at a time;
// nodes may be copied and dropped on any thread. Adding a member to an object (operator[]
// with a new name) may move the values of that object's other members, so a node taken
// earlier from the same object must be taken again afterwards.
class JSONNode {
public:
    // A new document whose root is null.
    JSONNode();

    // Replaces the document with one parsed from the text (strict JSON, one root value,
    // white space around it allowed). On failure logs one error line and leaves the node empty.
    bool LoadFromString(char const* text);
    // The value as indented JSON (one tab per level); the empty text for an empty node.
    String ToString() const;
    bool IsValid() const { return value != nullptr; }
    // The value itself, for reading or setting scalars; null for an empty node.
    rapidjson::Value* GetValue() const { return value; }

    // The member's value, or an empty node when it is missing or this is not an object.
    // Never changes the document. A null name gives a copy of this node.
    JSONNode GetChild(char const* name) const;
    // The member's value, added as null when missing. A value that is not an object is
    // first replaced by an empty object. A null name gives a copy of this node.
    JSONNode operator[](char const* name);
    // One node per element in order; empty when this is not an array.
    std::vector<JSONNode> GetArrayValues() const;

    // False for an empty node.
    bool IsObject() const;
    bool IsArray() const;
    // The value when it is a number written without fraction or exponent that fits a
    // signed 64-bit integer; nothing otherwise ("1.0", "1e3", 2^63, a text, an empty node).
    std::optional<int64_t> GetInt64() const;

private:
    friend void WriteTo(JSONNode node, char const* name, String const& value, bool onlyIfDifferent,
                        String const& defaultValue);
    JSONNode(std::shared_ptr<rapidjson::Document> sharedDocument, rapidjson::Value* target);

    std::shared_ptr<rapidjson::Document> document;
    rapidjson::Value* value = nullptr;
};

// Sets the member (created when missing) to a copy of the text; with `onlyIfDifferent`,
// nothing happens when the text equals the default.
void WriteTo(JSONNode node, char const* name, String const& value, bool onlyIfDifferent, String const& defaultValue);
// The member's text up to its first zero byte; the default when it is missing or no string.
void ReadFrom(JSONNode const& node, char const* name, String& value, String const& defaultValue);
// The member's number of any kind, saturated to the float range; the default when it is
// missing or no number.
void ReadFrom(JSONNode const& node, char const* name, float& value, float defaultValue);

// What the load's error line says of a parse error (a RapidJSON ParseErrorCode) at a byte
// offset of the text: the code's name and number, then, unless the document was empty, up
// to 64 characters of the text from that offset, its control characters escaped. Readers
// that parse JSON by events report their errors with it as LoadFromString does.
String DescribeJSONParseError(int code, size_t byteOffset, char const* text);

}  // namespace kesh
