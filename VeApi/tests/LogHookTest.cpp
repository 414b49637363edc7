/*
 * Checks that log messages reach the installed hook as one prefixed, formatted text with their
 * severity, and that none arrive once the hook is removed.
 */
#include "VeApi/Internal/LogHook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

struct Received {
    char severity;
    std::string text;
};
// Global because the hook is a plain function pointer, which can't carry state of its own.
std::vector<Received> received;

void Collect(char severity, char const* text) {
    received.push_back({severity, text});
}

TEST(LogHookTest, PrintPrefixesAndFormatsArguments) {
    received.clear();
    LogHook::SetHook(&Collect);
    LogHook::Print(LogSeverity::Error, "Failed sending, ", "Broken pipe");
    LogHook::Print(LogSeverity::Info, "value ", 1.5f, " flag ", true, " count ", 3);
    // A null string must come out as readable text instead of being dereferenced.
    LogHook::Print(LogSeverity::Warning, static_cast<char const*>(nullptr));
    LogHook::SetHook(nullptr);
    LogHook::Print(LogSeverity::Error, "dropped");

    // Three of the four messages: the last was printed without a hook.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].severity, 2);
    EXPECT_EQ(received[0].text, "VeApi: Failed sending, Broken pipe");
    EXPECT_EQ(received[1].severity, 0);
    EXPECT_EQ(received[1].text, "VeApi: value 1.50000 flag true count 3");
    EXPECT_EQ(received[2].severity, 1);
    EXPECT_EQ(received[2].text, "VeApi: (null)");
}

}  // namespace
}  // namespace kesh
