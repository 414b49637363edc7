#include "kesh-codec/Codecs/XML/XMLCodec.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {
namespace {

constexpr std::string_view kReleaseTypeNames[] = {"ALPHA", "BETA", "RELEASE"};

char const* GetReleaseTypeName(ReleaseType type) {
    auto const index = static_cast<size_t>(type);
    return index < std::size(kReleaseTypeNames) ? kReleaseTypeNames[index].data() : "";
}

bool SameText(char const* a, char const* b) {
    return std::strcmp(a, b) == 0;
}

template <typename T>
void WriteNumber(tinyxml2::XMLElement& element, char const* name, T value, bool onlyIfDifferent, T defaultValue) {
    if (onlyIfDifferent && value == defaultValue)
        return;
    element.SetAttribute(name, std::to_string(uint64_t{value}).c_str());
}

bool IsHexadecimal(char const* text) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    // Only ASCII white space is skipped; a byte of 0x80 or above ends the skipping.
    while (*bytes != 0 && *bytes < 0x80 && std::isspace(*bytes))
        ++bytes;
    return bytes[0] == '0' && (bytes[1] == 'x' || bytes[1] == 'X');
}

// The attribute's number as 64 bits: unsigned for hexadecimal text and for the unsigned
// readers (where a negative decimal wraps), else signed. Empty when the attribute is
// missing or doesn't start with a number.
std::optional<uint64_t> ReadNumber(tinyxml2::XMLElement const& element, char const* name, bool isSigned) {
    char const* text = element.Attribute(name);
    if (text == nullptr)
        return std::nullopt;
    char* end = nullptr;
    uint64_t value = 0;
    // strtoull and strtoll read what "%llx", "%llu" and "%lld" read, and saturate where
    // the scanf family leaves an out-of-range value undefined.
    if (IsHexadecimal(text))
        value = std::strtoull(text, &end, 16);
    else if (isSigned)
        value = static_cast<uint64_t>(std::strtoll(text, &end, 10));
    else
        value = std::strtoull(text, &end, 10);
    if (end == text)
        return std::nullopt;
    return value;
}

template <typename T>
void ReadUnsigned(tinyxml2::XMLElement const& element, char const* name, T& value, T defaultValue) {
    std::optional<uint64_t> const number = ReadNumber(element, name, false);
    if (!number) {
        value = defaultValue;
        return;
    }
    value = static_cast<T>(std::min<uint64_t>(*number, std::numeric_limits<T>::max()));
}

// Writes one tab per nesting level where tinyxml2 writes four spaces.
class Printer : public tinyxml2::XMLPrinter {
public:
    Printer() : tinyxml2::XMLPrinter(nullptr, false, 0) {}

    // The loader drops a text node of white space alone, so a value of spaces or line breaks
    // (which only character references put into a loaded text) would vanish in a save and
    // load cycle: such a text is printed as references too. An empty text (a malformed
    // reference can leave one) prints as no text at all, which is what it loads as.
    bool Visit(tinyxml2::XMLText const& text) override {
        std::string_view const value = text.Value();
        if (value.empty() && !text.CData())
            return true;
        if (text.CData() || !std::ranges::all_of(value, IsLoaderWhiteSpace))
            return tinyxml2::XMLPrinter::Visit(text);
        PushText("");  // marks the element as holding text, as printing the text would
        for (char const c : value) {
            char reference[8];
            int const length = std::snprintf(reference, sizeof(reference), "&#%d;", c);
            tinyxml2::XMLPrinter::Write(reference, static_cast<size_t>(length));
        }
        return true;
    }

protected:
    void PrintSpace(int depth) override {
        for (int i = 0; i < depth; ++i)
            Putc('\t');
    }

    // A carriage return, which only a character reference puts into a loaded value, is
    // printed as one: written raw, the loader would read it back as a line feed.
    void Write(char const* data, size_t size) override {
        char const* const end = data + size;
        for (char const* carriageReturn; (carriageReturn = std::find(data, end, '\r')) != end;
             data = carriageReturn + 1) {
            tinyxml2::XMLPrinter::Write(data, static_cast<size_t>(carriageReturn - data));
            tinyxml2::XMLPrinter::Write(kCarriageReturnReference, sizeof(kCarriageReturnReference) - 1);
        }
        tinyxml2::XMLPrinter::Write(data, static_cast<size_t>(end - data));
    }
    void Putc(char c) override {
        if (c == '\r')
            tinyxml2::XMLPrinter::Write(kCarriageReturnReference, sizeof(kCarriageReturnReference) - 1);
        else
            tinyxml2::XMLPrinter::Putc(c);
    }

private:
    static bool IsLoaderWhiteSpace(char c) {
        return static_cast<unsigned char>(c) < 128 && std::isspace(static_cast<unsigned char>(c)) != 0;
    }

    static constexpr char kCarriageReturnReference[] = "&#13;";
};

// Whether tinyxml2 read the text to its end. It takes an end tag without its start tag, at
// the top level, for the end of the document and drops the rest; then a comment added to
// the text is not the document's last node.
bool ParsesToTheEnd(char const* text) {
    constexpr char kMark[] = "kesh-end-of-text";
    std::string const marked = std::string(text) + "<!--" + kMark + "-->";
    tinyxml2::XMLDocument document;
    if (document.Parse(marked.c_str(), marked.size()) != tinyxml2::XML_SUCCESS)
        return false;
    tinyxml2::XMLNode const* last = document.LastChild();
    return last != nullptr && last->ToComment() != nullptr && std::strcmp(last->Value(), kMark) == 0;
}

// tinyxml2 keeps any number of root elements and text beside them; printed, such a document
// is text that doesn't load again, or that loads as a longer document. Null when there is
// one root element and no text outside it.
char const* DescribeMisplacedTopLevelNodes(tinyxml2::XMLDocument const& document) {
    int rootElements = 0;
    for (tinyxml2::XMLNode const* node = document.FirstChild(); node != nullptr; node = node->NextSibling()) {
        if (node->ToText() != nullptr)
            return "text outside the root element";
        if (node->ToElement() != nullptr)
            ++rootElements;
    }
    if (rootElements == 0)
        return "no root element";
    return rootElements == 1 ? nullptr : "more than one root element";
}

}  // namespace

void WriteTo(tinyxml2::XMLElement& element, char const* name, String const& value, bool onlyIfDifferent,
             String const& defaultValue) {
    if (onlyIfDifferent && SameText(value.GetCString(), defaultValue.GetCString()))
        return;
    element.SetAttribute(name, value.GetCString());
}

void WriteTo(tinyxml2::XMLElement& element, char const* name, File const& value, bool onlyIfDifferent,
             File const& defaultValue) {
    WriteTo(element, name, value.GetPath(), onlyIfDifferent, defaultValue.GetPath());
}

void WriteTo(tinyxml2::XMLElement& element, Version const& value, bool onlyIfDifferent, Version const& defaultValue) {
    WriteNumber(element, "major", value.major, onlyIfDifferent, defaultValue.major);
    WriteNumber(element, "minor", value.minor, onlyIfDifferent, defaultValue.minor);
    WriteNumber(element, "micro", value.micro, onlyIfDifferent, defaultValue.micro);
    if (onlyIfDifferent && value.releaseType == defaultValue.releaseType)
        return;
    element.SetAttribute("releaseType", GetReleaseTypeName(value.releaseType));
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, String& value, String const& defaultValue) {
    char const* text = element.Attribute(name);
    value = text != nullptr ? String(text) : defaultValue;
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint8_t& value, uint8_t defaultValue) {
    ReadUnsigned(element, name, value, defaultValue);
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint16_t& value, uint16_t defaultValue) {
    ReadUnsigned(element, name, value, defaultValue);
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, uint64_t& value, uint64_t defaultValue) {
    ReadUnsigned(element, name, value, defaultValue);
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, int& value, int defaultValue) {
    std::optional<uint64_t> const number = ReadNumber(element, name, true);
    if (!number) {
        value = defaultValue;
        return;
    }
    auto const signedNumber = static_cast<int64_t>(*number);
    value = static_cast<int>(std::clamp<int64_t>(signedNumber, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ReleaseType& value, ReleaseType defaultValue) {
    value = defaultValue;
    char const* text = element.Attribute(name);
    if (text == nullptr)
        return;
    for (size_t i = 0; i < std::size(kReleaseTypeNames); ++i) {
        if (kReleaseTypeNames[i] == text)
            value = static_cast<ReleaseType>(i);
    }
}

String XMLToString(tinyxml2::XMLDocument const& document) {
    Printer printer;
    document.Print(&printer);
    return String(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

std::unique_ptr<tinyxml2::XMLDocument> StringToXML(char const* text) {
    auto document = std::make_unique<tinyxml2::XMLDocument>();
    if (text == nullptr)
        text = "";
    char const* reason = nullptr;
    if (document->Parse(text) != tinyxml2::XML_SUCCESS) {
        reason = document->ErrorStr();
        if (reason == nullptr)
            reason = "";
    } else if (!ParsesToTheEnd(text)) {
        reason = "an end tag without its start tag";
    } else {
        reason = DescribeMisplacedTopLevelNodes(*document);
    }
    if (reason != nullptr) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed parsing xml.\nError = '", reason, "'");
        return nullptr;
    }
    return document;
}

std::unique_ptr<tinyxml2::XMLDocument> StreamToXML(InputStream& stream) {
    uint64_t const size = stream.GetTotalReadSize();
    // A stream that can't tell its size reports all ones; room for the zero would wrap to none.
    std::vector<char> text(size < std::numeric_limits<uint64_t>::max() ? size + 1 : 0, 0);
    if (text.empty() || stream.ReadBytes(text.data(), size) != size) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed reading entire stream contents.");
        return nullptr;
    }
    return StringToXML(text.data());
}

std::unique_ptr<tinyxml2::XMLDocument> FileToXML(File const& file) {
    std::unique_ptr<InputStreamFile> stream = InputStreamFile::Create(file, true);
    if (!stream) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot create input stream to file '", file, "'.");
        return nullptr;
    }
    return StreamToXML(*stream);
}

XMLElementList GetChildElements(tinyxml2::XMLElement const& parent, char const* name) {
    XMLElementList elements;
    for (tinyxml2::XMLElement const* child = parent.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (name == nullptr || child->Name() == name || SameText(child->Name(), name))
            elements.push_back(child);
    }
    return elements;
}

}  // namespace kesh
