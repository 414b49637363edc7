// XML documents as settings files arrive: loaded from a stream, walked with the typed
// readers, and printed. What loads prints as text that loads again and prints the same, so
// a load and save cycle never changes or grows a document.
#include "fuzz/FuzzSupport.h"
#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/IO/InputStreamMemory.h"
#include "kesh-core/Version.h"

#include <tinyxml2.h>

#include <cstdint>

namespace kesh {
namespace {

void ReadEveryAttribute(tinyxml2::XMLElement const& element, int depth) {
    for (tinyxml2::XMLAttribute const* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        char const* name = attribute->Name();
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        int i = 0;
        uint64_t u64 = 0;
        String text;
        ReleaseType releaseType = ReleaseType::RELEASE;
        ReadFrom(element, name, u8, uint8_t{1});
        ReadFrom(element, name, u16, uint16_t{1});
        ReadFrom(element, name, i, 1);
        ReadFrom(element, name, u64, uint64_t{1});
        ReadFrom(element, name, text, String("default"));
        ReadFrom(element, name, releaseType, ReleaseType::ALPHA);
    }
    // The loader bounds the depth of a document; this only keeps the walk's own stack small.
    if (depth > 64)
        return;
    for (tinyxml2::XMLElement const* child : GetChildElements(element, nullptr))
        ReadEveryAttribute(*child, depth + 1);
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    InputStreamMemory stream(data, size);
    std::unique_ptr<tinyxml2::XMLDocument> const document = StreamToXML(stream);
    if (document == nullptr)
        return 0;
    tinyxml2::XMLElement const* root = document->RootElement();
    KESH_FUZZ_CHECK(root != nullptr);
    ReadEveryAttribute(*root, 0);

    String const printed = XMLToString(*document);
    std::unique_ptr<tinyxml2::XMLDocument> const reloaded = StringToXML(printed.GetCString());
    KESH_FUZZ_CHECK(reloaded != nullptr);
    KESH_FUZZ_CHECK(XMLToString(*reloaded).GetView() == printed.GetView());
    return 0;
}
