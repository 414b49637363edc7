/*
 * Asks the library for the names behind a crash report's addresses. The `maps` text and the
 * addresses go out as one JSON object, and the names come back as a JSON array matched to the
 * addresses by position. A failed call or a malformed answer gives an empty list and a warning,
 * not part of the names.
 */
#include "viewer/app/CrashSymbols.h"

#include "VeApi/IVeApiSamplingServer.h"
#include "kesh-core/Logging/Logger.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace kesh {

std::vector<String> NameCrashAddresses(IVeApiSamplingServer& server, String const& maps,
                                       std::vector<uint64_t> const& addresses) {
    rapidjson::StringBuffer request;
    rapidjson::Writer<rapidjson::StringBuffer> writer(request);
    writer.StartObject();
    writer.Key("maps");
    writer.String(maps.GetCString(), static_cast<rapidjson::SizeType>(maps.GetNumBytes()));
    writer.Key("addresses");
    writer.StartArray();
    for (uint64_t const address : addresses) {
        // Sixteen hex digits and the terminator fit in 24. The digits carry no prefix: 6699 is
        // sent as "1a2b".
        char text[24];
        std::snprintf(text, sizeof(text), "%" PRIx64, address);
        writer.String(text);
    }
    writer.EndArray();
    writer.EndObject();

    // The answer's size is known after the first call; it is asked again with room for it.
    std::string answer(4096, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Goes in as the room in `answer` and comes back as the size of the answer. If 9000 bytes
        // are needed, the first call fails, the buffer grows to 9000 and the second call fills it.
        uint64_t size = answer.size();
        bool const copied = server.GetSymbols(reinterpret_cast<char8_t const*>(request.GetString()),
                                              request.GetSize(), reinterpret_cast<char8_t*>(answer.data()), size);
        if (copied) {
            // The size counts a terminator, which must not reach the parser.
            answer.resize(size > 0 ? size - 1 : 0);
            break;
        }
        if (size == 0 || attempt == 1) {
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                                     ": The library could not name the addresses of a crash report.");
            return {};
        }
        answer.assign(size, '\0');
    }

    rapidjson::Document document;
    document.Parse(answer.data(), answer.size());
    std::vector<String> names;
    // Names are paired with addresses by index alone, so an answer of another length is dropped
    // whole.
    if (document.HasParseError() || !document.IsArray() || document.Size() != addresses.size()) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                                 ": The library's names of a crash report's addresses are malformed.");
        return names;
    }
    for (rapidjson::Value const& name : document.GetArray())
        names.emplace_back(name.IsString() ? String(std::string(name.GetString(), name.GetStringLength())) : String());
    return names;
}

}  // namespace kesh
