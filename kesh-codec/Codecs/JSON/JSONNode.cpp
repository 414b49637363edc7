#include "kesh-codec/Codecs/JSON/JSONNode.h"

#include "kesh-core/Logging/EscapeControlCharacters.h"
#include "kesh-core/Logging/Logger.h"

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace kesh {
namespace {

constexpr size_t kParseStackCapacity = 1024;
constexpr size_t kMaxErrorExcerpt = 64;
// Deeper documents are refused at load: the printer recurses once per level and indents
// each line by its depth, so the printed size grows with the depth times the element count.
constexpr size_t kMaxNestingDepth = kJSONMaxNestingDepth;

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

}  // namespace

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
            description += EscapeControlCharacters(whole.SubString(position, kMaxErrorExcerpt).GetView());
    }
    return description;
}

namespace {

// Passes the parser's events on to the document. Numbers arrive as their text and are
// converted here, correctly rounded: RapidJSON's own conversion is off by a unit at times,
// and its exact one goes wrong for some long numbers. The parse stops at what could not be
// printed back: a number beyond the range of a double, and nesting deeper than
// kMaxNestingDepth.
class PrintableDocumentHandler {
public:
    explicit PrintableDocumentHandler(rapidjson::Document& target) : document(target) {}

    bool Null() { return document.Null(); }
    bool Bool(bool b) { return document.Bool(b); }
    bool Int(int i) { return document.Int(i); }
    bool Uint(unsigned i) { return document.Uint(i); }
    bool Int64(int64_t i) { return document.Int64(i); }
    bool Uint64(uint64_t i) { return document.Uint64(i); }
    bool Double(double d) {
        if (!std::isfinite(d)) {
            refusal = rapidjson::kParseErrorNumberTooBig;
            return false;
        }
        return document.Double(d);
    }
    // The text is zero-terminated and valid JSON number syntax.
    bool RawNumber(char const* text, rapidjson::SizeType length, bool) {
        std::string_view const number(text, length);
        if (number.find_first_of(".eE") == std::string_view::npos) {
            // An integer keeps its kind when it fits 64 bits, as the parser would give it.
            char const* const end = text + length;
            if (number.front() == '-') {
                int64_t value = 0;
                auto const [stop, error] = std::from_chars(text, end, value);
                if (error == std::errc() && stop == end)
                    return document.Int64(value);
            } else {
                uint64_t value = 0;
                auto const [stop, error] = std::from_chars(text, end, value);
                if (error == std::errc() && stop == end)
                    return document.Uint64(value);
            }
        }
        // In the C locale, whatever the program's: a JSON number's point is always ".".
        static locale_t const cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        return Double(strtod_l(text, nullptr, cLocale));
    }
    bool String(char const* text, rapidjson::SizeType length, bool copy) { return document.String(text, length, copy); }
    bool Key(char const* text, rapidjson::SizeType length, bool copy) { return document.Key(text, length, copy); }
    bool StartObject() { return Enter() && document.StartObject(); }
    bool EndObject(rapidjson::SizeType memberCount) {
        --depth;
        return document.EndObject(memberCount);
    }
    bool StartArray() { return Enter() && document.StartArray(); }
    bool EndArray(rapidjson::SizeType elementCount) {
        --depth;
        return document.EndArray(elementCount);
    }

    // The code to report when the parse stopped here, in place of the parser's own.
    std::optional<rapidjson::ParseErrorCode> refusal;

private:
    bool Enter() {
        if (++depth <= kMaxNestingDepth)
            return true;
        refusal = rapidjson::kParseErrorTermination;
        return false;
    }

    rapidjson::Document& document;
    size_t depth = 0;
};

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
    // Numbers as text, converted by the handler: every number prints back as the value it
    // was read as.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result;
    std::optional<rapidjson::ParseErrorCode> refusal;
    auto parse = [&](rapidjson::Document& target) {
        PrintableDocumentHandler handler(target);
        rapidjson::StringStream stream(text);
        rapidjson::Reader reader;
        result = reader.Parse<kFlags>(stream, handler);
        refusal = handler.refusal;
        return !result.IsError();
    };
    document->Populate(parse);
    if (!result.IsError()) {
        value = document.get();
        return true;
    }
    int const code = refusal ? *refusal : result.Code();
    String const description = DescribeJSONParseError(code, result.Offset(), text);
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
    // The writer stops at a number that JSON can't hold, which a caller may have set.
    if (!value->Accept(writer)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION,
                                 ": Printing json failed, the document holds a number that is not finite.");
        return String();
    }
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
