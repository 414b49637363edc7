/*
 * Holds one VulkanInstance shared by the tests of the program, and helpers for captured log lines.
 * The instance is created at the first request; a failed attempt is remembered and not repeated,
 * so later callers get null as well.
 */
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <algorithm>
#include <memory>

namespace kesh::test {

namespace {

std::unique_ptr<VulkanInstance>& SharedInstance() {
    static std::unique_ptr<VulkanInstance> instance;
    return instance;
}

// Destroys the shared instance after the last test, while the drivers are still loaded.
class SharedInstanceEnvironment : public ::testing::Environment {
public:
    void TearDown() override { SharedInstance().reset(); }
};

::testing::Environment* const sharedInstanceEnvironment = ::testing::AddGlobalTestEnvironment(new SharedInstanceEnvironment());

}  // namespace

ProductInfo const& GetTestProduct() {
    static ProductInfo const product("keshtest", "Viewer", Version{2, 5, 13, ReleaseType::RELEASE});
    return product;
}

VulkanInstance* GetSharedVulkanInstance() {
    static bool attempted = false;
    if (!attempted) {
        attempted = true;
        SharedInstance() = VulkanInstance::Create(GetTestProduct(), {});
    }
    return SharedInstance().get();
}

// Counts the indentation after the last level tag, two characters to a level. Each tag is 6
// characters long: "INFO: " at 0 followed by four spaces has size 10, and (10 - 0 - 6) / 2 = 2. A
// prefix without a tag gives 0.
size_t LogDepth(std::string const& prefix) {
    for (char const* tag : {"INFO: ", "WARN: ", "ERRR: ", "DBUG: "}) {
        size_t const at = prefix.rfind(tag);
        if (at != std::string::npos)
            return (prefix.size() - at - 6) / 2;
    }
    return 0;
}

int FindText(std::vector<std::string> const& texts, std::string const& text) {
    auto const found = std::find(texts.begin(), texts.end(), text);
    return found == texts.end() ? -1 : static_cast<int>(found - texts.begin());
}

}  // namespace kesh::test
