// Trace-event JSON files as the user opens them: imported into a new store. The import
// reads the text by events; it must agree with a document loader on what is JSON and what
// is a trace file, and a successful import leaves no activity open in the store.
#include "fuzz/FuzzSupport.h"
#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "viewer/data/CTrace/TraceEventImport.h"
#include "viewer/data/ProfilerData.h"
#include "kesh-core/ProductInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    static bool const versioned = (ProductInfo::SetCurrent(ProductInfo::GetViewer()), true);
    (void)versioned;

    std::string const& scratch = fuzz::GetScratchFolder();
    std::filesystem::remove_all(scratch + "store");
    File const trace(String(scratch + "trace.json"));
    KESH_FUZZ_CHECK(trace.ReplaceContents(data, size));
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(File(String(scratch + "store/")));
    KESH_FUZZ_CHECK(store != nullptr);
    bool const imported = ImportTraceEvents(*store, trace, [](String const&) {}, [] { return false; });

    // The text as a document loader reads a file: up to its first zero byte.
    std::string const text(reinterpret_cast<char const*>(data), strnlen(reinterpret_cast<char const*>(data), size));
    JSONNode document;
    bool const isTrace = !text.empty() && document.LoadFromString(text.c_str()) &&
                         document.GetChild("traceEvents").IsArray();
    KESH_FUZZ_CHECK(imported == isTrace);
    if (imported) {
        for (auto const& [channelID, state] : store->openActivities)
            KESH_FUZZ_CHECK(state.open.empty());
    }
    return 0;
}
