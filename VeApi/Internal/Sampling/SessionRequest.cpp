/*
 * Turns the JSON body of a session request into typed settings. Before each stage of checks,
 * `reading` is set to the failure that stage would mean, so an early return needs no error
 * handling of its own. On InvalidSettings the process ID and `foldRecursions` are already filled
 * in, while `threadIDs` may hold only the elements before the bad one.
 */
#include "VeApi/Internal/Sampling/SessionRequest.h"

#include <rapidjson/document.h>

#include <charconv>
#include <limits>
#include <optional>

namespace kesh {
namespace {

// A JSON integer, or a text that holds nothing but one.
std::optional<int64_t> ReadInteger(rapidjson::Value const& value) {
    // False for 5.0 and for integers above 2^63 - 1; neither is a string, so both end as nullopt.
    if (value.IsInt64())
        return value.GetInt64();
    if (!value.IsString())
        return std::nullopt;
    char const* const begin = value.GetString();
    char const* const end = begin + value.GetStringLength();
    int64_t number = 0;
    // Takes no leading space or plus sign. "12a" stops at the "a", short of `end`, and a number
    // beyond 64 bits sets `error`; both are refused below.
    auto const [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end || begin == end)
        return std::nullopt;
    return number;
}

}  // namespace

SessionRequest SessionRequest::Read(std::string_view body) {
    SessionRequest request;
    rapidjson::Document document;
    // Iterative parsing: a deeply nested body can't exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (document.HasParseError())
        return request;

    request.reading = Reading::MissingKeys;
    if (!document.IsObject())
        return request;
    // With a duplicate key, the first one counts.
    auto const pid = document.FindMember("pid");
    auto const threadIDs = document.FindMember("threadIDs");
    auto const foldRecursions = document.FindMember("foldRecursions");
    if (pid == document.MemberEnd() || !pid->value.IsInt64())
        return request;
    if (threadIDs == document.MemberEnd() || !threadIDs->value.IsArray())
        return request;
    if (foldRecursions == document.MemberEnd() || !foldRecursions->value.IsBool())
        return request;
    request.processID = pid->value.GetInt64();
    request.foldRecursions = foldRecursions->value.GetBool();

    request.reading = Reading::InvalidSettings;
    // Without this key the default of 10000 stays.
    if (auto const rate = document.FindMember("sampleRateHz"); rate != document.MemberEnd()) {
        std::optional<int64_t> const hertz = ReadInteger(rate->value);
        // A rate of 0 has no interval, and one beyond 32 bits isn't a rate we can keep.
        if (!hertz || *hertz < 1 || *hertz > std::numeric_limits<uint32_t>::max())
            return request;
        request.sampleRateHz = static_cast<uint32_t>(*hertz);
    }
    for (rapidjson::Value const& element : threadIDs->value.GetArray()) {
        std::optional<int64_t> const id = ReadInteger(element);
        if (!id)
            return request;
        // A negative identifier wraps: -1 becomes 2^64 - 1.
        request.threadIDs.emplace_back(static_cast<uint64_t>(*id));
    }
    request.reading = Reading::Complete;
    return request;
}

}  // namespace kesh
