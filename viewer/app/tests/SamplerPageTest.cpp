#include "viewer/app/RESTServer.h"

#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace kesh {
namespace {

// Headless Chromium loads the page from the server, runs its script and prints the page as
// it then is: the fake's processes are listed.
TEST(SamplerPageTest, ChromiumListsTheProcessesOfTheSamplingServer) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"first-sampled-program","cpu":12.5},)"
                         R"({"pid":202,"inapt":true,"name":"second-sampled-program","cpu":0}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);

    std::filesystem::path const profile =
        std::filesystem::temp_directory_path() / ("sampler-chromium-" + std::to_string(getpid()));
    std::string const command =
        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
        profile.string() + " --virtual-time-budget=5000 --dump-dom " + server->GetPageAddress().GetStdString() +
        " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dom;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        dom.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(profile);

    EXPECT_NE(dom.find("Vespane 2.0.0 Sampler"), std::string::npos) << dom;
    EXPECT_NE(dom.find("first-sampled-program"), std::string::npos) << dom;
    EXPECT_NE(dom.find("second-sampled-program"), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-pid=\"202\""), std::string::npos) << dom;
}

}  // namespace
}  // namespace kesh
