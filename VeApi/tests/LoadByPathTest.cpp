// An ordinary instrumented program: it loads libVeApi.so by its path, resolves the C
// functions by name and records a small trace through them.
#include "VeApi/VeApi.h"

#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace kesh {
namespace {

using test::TestHook;

// The check is an EXPECT because an ASSERT can't be used in a function that returns a value. A
// missing symbol is therefore recorded as a failure and comes back as null, so the caller has to
// check before calling through the result.
template <typename Function>
Function Resolve(void* library, char const* name) {
    void* const symbol = dlsym(library, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Function>(symbol);
}

// Declares a local pointer that hides the global function of the same name, so the calls below
// read like ordinary ones. decltype takes the type from the header without using the function, so
// nothing here needs linking against the library. Expects a variable called library in scope.
#define KESH_RESOLVE(name) auto const name = Resolve<decltype(&::name)>(library, #name)

TEST(LoadByPathTest, RecordsATraceThroughTheLoadedLibrary) {
    void* const library = dlopen(VEAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    KESH_RESOLVE(veInitialize);
    KESH_RESOLVE(veRelease);
    KESH_RESOLVE(veSetupGoogleTraceOutput);
    KESH_RESOLVE(veAddActivityChannel);
    KESH_RESOLVE(veStartActivity);
    KESH_RESOLVE(veStopActivity);
    KESH_RESOLVE(veAddCounter);
    KESH_RESOLVE(veSetCounterValue);
    KESH_RESOLVE(veStartFlow);
    KESH_RESOLVE(veStopFlow);
    KESH_RESOLVE(veAddMarker);
    KESH_RESOLVE(veStopAllOutputs);
    // One check for all the lookups above: it stops the test before a call through a null pointer.
    ASSERT_FALSE(HasFailure());

    test::TemporaryTracePath tracePath;
    ASSERT_NE(veInitialize(0x02000000, &TestHook::Receive), nullptr);
    ASSERT_NE(veSetupGoogleTraceOutput(tracePath.Get(), true), 0xFFFF);

    // Three channels, each with an outer activity around an inner one; colours that map to
    // the trace viewer's named colours.
    uint32_t const colors[] = {0x0000FFFF, 0x000000FF, 0x0000FF00};
    // Matches colors by index, and channel i records with colors[i], so an event's channel tells
    // which name to expect.
    char const* const colorNames[] = {"yellow", "terrible", "good"};
    uint16_t channels[3];
    for (int i = 0; i < 3; ++i)
        channels[i] = veAddActivityChannel(("Channel " + std::to_string(i)).c_str(), 0);
    uint16_t const counter = veAddCounter("Load", 0);
    uint64_t const flow = veStartFlow(channels[0]);
    for (int i = 0; i < 3; ++i) {
        uint64_t const outer = veStartActivity(channels[i], "outer", colors[i]);
        uint64_t const inner = veStartActivity(channels[i], "inner", colors[i]);
        // At least a millisecond each, so no activity is too short to be written.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The inner activity ends first, to keep the two nested: it lasts at least 1 ms and the
        // outer one at least 2 ms.
        EXPECT_TRUE(veStopActivity(inner));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(veStopActivity(outer));
        EXPECT_TRUE(veSetCounterValue(counter, static_cast<float>(i) + 0.5f));
    }
    EXPECT_TRUE(veStopFlow(flow, channels[2]));
    veAddMarker("Done");
    EXPECT_TRUE(veStopAllOutputs());
    veRelease();
    EXPECT_EQ(TestHook::Count("VeApi: VeApi Instance created."), 1u);
    EXPECT_EQ(TestHook::Count("VeApi: VeApi Instance destroyed."), 1u);
    // Comes after the last call through the resolved pointers, which dangle once the library is
    // unloaded.
    dlclose(library);

    std::string const text = test::ReadText(tracePath.Get());
    // With a start position of 0, rfind can only match at the very beginning, so 0 means the text
    // starts with this header.
    EXPECT_EQ(text.rfind("{\n\t\"Recorder\": \"VeApi Trace Recorder\",\n\t\"traceEvents\": [\n", 0), 0u);
    EXPECT_TRUE(text.ends_with("\n\t]\n}")) << text;
    rapidjson::Document const document = test::ParseTrace(text);
    ASSERT_TRUE(document.IsObject() && document["traceEvents"].IsArray());

    std::map<std::string, int> numByPhase;
    std::map<int64_t, int> activitiesByChannel;
    std::vector<double> counterValues;
    for (auto const& event : document["traceEvents"].GetArray()) {
        std::string const phase = event["ph"].GetString();
        ++numByPhase[phase];
        if (phase != "M") {
            EXPECT_GE(event["ts"].GetInt64(), 0);
        }
        if (phase == "X") {
            // Relies on the three channels having consecutive IDs in the order they were added.
            // The range check below also guards the index into colorNames.
            int const channel = event["tid"].GetInt() - channels[0];
            ASSERT_TRUE(channel >= 0 && channel < 3);
            ++activitiesByChannel[channel];
            // Trace durations are in microseconds, so 1000 is the millisecond slept inside the
            // shortest activity.
            EXPECT_GE(event["dur"].GetInt64(), 1000);
            EXPECT_STREQ(event["cname"].GetString(), colorNames[channel]);
        }
        if (phase == "C")
            counterValues.push_back(event["args"]["value"].GetDouble());
        if (phase == "s") {
            EXPECT_EQ(event["tid"].GetInt(), channels[0]);
        }
        if (phase == "f") {
            EXPECT_EQ(event["tid"].GetInt(), channels[2]);
        }
    }
    // Three counter values, two activities on each of three channels, the two ends of one flow,
    // one marker and six metadata events.
    EXPECT_EQ(numByPhase, (std::map<std::string, int>{{"C", 3}, {"X", 6}, {"s", 1}, {"f", 1}, {"i", 1}, {"M", 6}}));
    EXPECT_EQ(activitiesByChannel, (std::map<int64_t, int>{{0, 2}, {1, 2}, {2, 2}}));
    // Halves are exact in both float and double, so comparing for equality is sound. The order
    // must be that of recording.
    EXPECT_EQ(counterValues, (std::vector<double>{0.5, 1.5, 2.5}));
}

}  // namespace
}  // namespace kesh
