#include "kesh-codec/Codecs/JSON/JSONNode.h"

#include "kesh-core/Logging/Logger.h"

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace kesh {
namespace {

constexpr size_t kParseStackCapacity = 1024;
constexpr size_t kMaxErrorExcerpt = 64;

std::shared_ptr<rapidjson::Document> MakeDocument() {
    return std::make_shared<rapidjson::Document>(nullptr, kParseStackCapacity);
}

// The enumerator names of rapidjson::ParseErrorCode, by value.
constexpr std::array<std::string_view, 18> kParseErrorNames = {
    "kParseErrorNone",
    "kParseErrorDocumentEmpty",
    "kParseErrorDocumentRootNotSingular",
    "kParseErrorValueInvalid",
    "kParseErrorObjectMissName",
    "kParseErrorObjectMissColon",
    "kParseErrorObjectMissCommaOrCurlyBracket",
    "kParseErrorArrayMissCommaOrSquareBracket",
    "kParseErrorStringUnicodeEscapeInvalidHex",
    "kParseErrorStringUnicodeSurrogateInvalid",
    "kParseErrorStringEscapeInvalid",
    "kParseErrorStringMissQuotationMark",
    "kParseErrorStringInvalidEncoding",
    "kParseErrorNumberTooBig",
    "kParseErrorNumberMissFraction",
    "kParseErrorNumberMissExponent",
    "kParseErrorTermination",
    "kParseErrorUnspecificSyntaxError",
};
static_assert(kParseErrorNames.size() == rapidjson::kParseErrorUnspecificSyntaxError + 1, "one name per code");

String DescribeJSONParseError(int code, size_t byteOffset, char const* text) {
    String description(code >= 0 && static_cast<size_t>(code) < kParseErrorNames.size()
                           ? kParseErrorNames[static_cast<size_t>(code)]
                           : std::string_view());
    description += "( ";
    description += String(code);
    description += " ). ";
    if (code != rapidjson::kParseErrorDocumentEmpty) {
        // RapidJSON counts bytes; the excerpt starts at the character that holds the offset.
        String const whole(text);
        size_t const position = whole.ByteOffsetToCharOffset(byteOffset);
        description += "At: ";
        if (position != String::kNotFound)
            description += whole.SubString(position, kMaxErrorExcerpt);
    }
    return description;
}

}  // namespace

JSONNode::JSONNode() : document(MakeDocument()), value(document.get()) {}

JSONNode::JSONNode(std::shared_ptr<rapidjson::Document> sharedDocument, rapidjson::Value* target)
    : document(std::move(sharedDocument)), value(target) {}

bool JSONNode::LoadFromString(char const* text) {
    if (text == nullptr)
        text = "";
    document = MakeDocument();
    value = nullptr;
    // The iterative parser keeps its nesting on the heap: a deeply nested text from a damaged
    // file fails like any other, where the recursive one would exhaust the thread's stack.
    document->Parse<rapidjson::kParseIterativeFlag>(text);
    if (!document->HasParseError()) {
        value = document.get();
        return true;
    }
    String const description = DescribeJSONParseError(document->GetParseError(), document->GetErrorOffset(), text);
    Logger::Instance().Print(LogLevel::Error, "Loading json failed, parse error: ", description);
    document.reset();
    return false;
}

String JSONNode::ToString() const {
    if (value == nullptr)
        return String();
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent('\t', 1);
    value->Accept(writer);
    return String(buffer.GetString(), buffer.GetSize());
}

JSONNode JSONNode::GetChild(char const* name) const {
    if (name == nullptr)
        return *this;
    if (value == nullptr || !value->IsObject())
        return JSONNode(nullptr, nullptr);
    auto const member = value->FindMember(name);
    if (member == value->MemberEnd())
        return JSONNode(nullptr, nullptr);
    return JSONNode(document, &member->value);
}

JSONNode JSONNode::operator[](char const* name) {
    if (name == nullptr || value == nullptr)
        return *this;
    if (!value->IsObject())
        value->SetObject();
    auto const member = value->FindMember(name);
    if (member != value->MemberEnd())
        return JSONNode(document, &member->value);
    auto& allocator = document->GetAllocator();
    value->AddMember(rapidjson::Value(name, allocator), rapidjson::Value(), allocator);
    return JSONNode(document, &(value->MemberEnd() - 1)->value);
}

std::vector<JSONNode> JSONNode::GetArrayValues() const {
    std::vector<JSONNode> elements;
    if (value == nullptr || !value->IsArray())
        return elements;
    elements.reserve(value->Size());
    for (rapidjson::Value& element : value->GetArray())
        elements.push_back(JSONNode(document, &element));
    return elements;
}

void WriteTo(JSONNode node, char const* name, String const& value, bool onlyIfDifferent, String const& defaultValue) {
    if (onlyIfDifferent && std::strcmp(value.GetCString(), defaultValue.GetCString()) == 0)
        return;
    JSONNode member = node[name];
    if (!member.IsValid())
        return;
    // The member takes the text up to its first zero byte, as the comparison above sees it.
    char const* text = value.GetCString();
    member.value->SetString(text, static_cast<rapidjson::SizeType>(std::strlen(text)), member.document->GetAllocator());
}

void ReadFrom(JSONNode const& node, char const* name, String& value, String const& defaultValue) {
    JSONNode const member = node.GetChild(name);
    rapidjson::Value const* target = member.GetValue();
    value = target != nullptr && target->IsString() ? String(target->GetString()) : defaultValue;
}

void ReadFrom(JSONNode const& node, char const* name, float& value, float defaultValue) {
    JSONNode const member = node.GetChild(name);
    rapidjson::Value const* target = member.GetValue();
    if (target == nullptr || !target->IsNumber()) {
        value = defaultValue;
        return;
    }
    double const limit = std::numeric_limits<float>::max();
    value = static_cast<float>(std::clamp(target->GetDouble(), -limit, limit));
}

bool JSONNode::IsObject() const {
    return value != nullptr && value->IsObject();
}

bool JSONNode::IsArray() const {
    return value != nullptr && value->IsArray();
}

std::optional<int64_t> JSONNode::GetInt64() const {
    // The parser keeps a number with a fraction or an exponent as a double, whatever its
    // value, and an integer beyond the signed range as unsigned or double.
    if (value == nullptr || !value->IsInt64())
        return std::nullopt;
    return value->GetInt64();
}

}  // namespace kesh
