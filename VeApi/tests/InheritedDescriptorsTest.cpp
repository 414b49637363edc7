// What a program started by an instrumented program inherits of the library: nothing.
#include "VeApi/VeApi.h"

#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kesh {
namespace {

// The descriptors a program started through the shell, as system() and popen() start them,
// is left with, pipes left out: the library makes none, and in a loaded run both ends of a
// pipe that something else in the test process had open for a moment were once inherited.
std::string ListChildDescriptors() {
    std::FILE* const listing = popen(KESH_INSTRUMENTED_PROGRAM " list-descriptors", "r");
    if (listing == nullptr)
        return "cannot start " KESH_INSTRUMENTED_PROGRAM;
    std::string text;
    char line[4096];
    while (std::fgets(line, sizeof(line), listing) != nullptr) {
        if (std::strncmp(line, "pipe:", 5) != 0)
            text += line;
    }
    pclose(listing);
    return text;
}

// The trace file and the sockets of a running TCP output are closed in a started program: it
// can hold neither the file nor the ports.
TEST(InheritedDescriptorsTest, StartedProgramsInheritNoDescriptorOfTheOutputs) {
    std::string const before = ListChildDescriptors();
    test::TemporaryTracePath tracePath;
    ASSERT_NE(veInitialize(VEAPI_INTERFACE_VERSION, &test::TestHook::Receive), nullptr);
    ASSERT_NE(veSetupGoogleTraceOutput(tracePath.Get(), true), 0xFFFF);
    ASSERT_NE(veSetupTCPOutput("Inheritance", true), 0xFFFF);
    EXPECT_EQ(ListChildDescriptors(), before);
    veRelease();
}

}  // namespace
}  // namespace kesh
