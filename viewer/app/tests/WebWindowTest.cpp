#include "viewer/ui/WebWindow.h"

#include "kesh-core/ProductInfo.h"
#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace kesh {
namespace {

using namespace std::chrono_literals;

// The sampler's window shows the page of the viewer's server; closing hides it, and
// opening it again shows the same page without loading it anew.
TEST(WebWindowTest, ShowsTheSamplerPageAndKeepsItWhenClosed) {
    // WebKit keeps its data per user; a folder of the test's own.
    std::filesystem::path const home = std::filesystem::temp_directory_path() / ("web-window-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", home.c_str(), 1);

    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"sampled","cpu":1}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    {
        WebWindow window("Vespane Sampler", false);
        EXPECT_EQ(window.getName(), "Vespane Sampler");
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.getWidth(), 640);
        EXPECT_EQ(window.getHeight(), 360);

        juce::StringArray finished;
        window.GetWebComponent().onPageFinished = [&](juce::String const& url) { finished.add(url); };
        juce::String const address(server->GetPageAddress().GetCString());
        window.SetURL(address);
        window.Load();
        window.setVisible(true);
        ASSERT_TRUE(test::PumpUntil([&] { return finished.contains(address); }, 60s)) << finished.joinIntoString(" ");
        // The page's script asks the server for the processes.
        EXPECT_TRUE(test::PumpUntil([&] {
            std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
            return std::any_of(calls.begin(), calls.end(),
                               [](auto const& call) { return call.operation == "GetProcesses"; });
        }, 30s));

        window.closeButtonPressed();
        EXPECT_FALSE(window.isVisible());
        int const loads = finished.size();
        window.setVisible(true);
        test::PumpFor(1s);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(finished.size(), loads);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kesh
