/*
 * Loads real shared libraries from disk and checks the object that comes back, the symbols found
 * through it and the log line that a load leaves. A load gives an optional, filled on success and
 * empty on failure, with the cause of a failure told in the log. A symbol's address is only good
 * while its library is open, so the object must outlive the calls made through it.
 */
#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/System/DynamicLibrary.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kesh {
namespace {

// KESH_TEST_PLUGIN_PATH and KESH_VEAPI_LIBRARY_PATH: the absolute paths of the test plugin
// and of libVeApi.so, built with this suite.
using AnswerFunction = int();

TEST(DynamicLibraryTest, LoadsByPathAndFindsSymbols) {
    // The capture has to exist before the load, or the message would be missed.
    test::LogCapture capture;
    std::optional<DynamicLibrary> library = DynamicLibrary::CreateFromFile(File(KESH_TEST_PLUGIN_PATH));
    ASSERT_TRUE(library.has_value());
    ASSERT_EQ(capture.texts.size(), 1u);
    EXPECT_EQ(capture.texts[0], std::string("Successfully loaded library from '") + KESH_TEST_PLUGIN_PATH + "'.");
    EXPECT_NE(capture.prefixes[0].find("INFO: "), std::string::npos);

    // A symbol is a bare address. The cast must name the function's real signature, as nothing
    // checks it.
    auto* answer = reinterpret_cast<AnswerFunction*>(library->GetSymbol("keshTestPluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library->GetSymbol("keshTestPluginMissing"), nullptr);

    // The library stays open in the object it moved to.
    DynamicLibrary moved = std::move(*library);
    // Destroying the object that was moved from must not close the library, or the call below
    // would jump into unmapped code.
    library.reset();
    EXPECT_EQ(reinterpret_cast<AnswerFunction*>(moved.GetSymbol("keshTestPluginAnswer"))(), 42);
}

TEST(DynamicLibraryTest, FindsTheInstrumentationLibrarysEntry) {
    std::optional<DynamicLibrary> const library = DynamicLibrary::CreateFromFile(File(KESH_VEAPI_LIBRARY_PATH));
    ASSERT_TRUE(library.has_value());
    EXPECT_NE(library->GetSymbol("veInitialize"), nullptr);
    EXPECT_NE(library->GetSymbol("veAddMarker"), nullptr);
}

TEST(DynamicLibraryTest, MissingFileGivesTheLoadersReason) {
    test::TemporaryFolder folder;
    test::LogCapture capture;
    File const missing = folder.Child("libMissing.so");
    EXPECT_FALSE(DynamicLibrary::CreateFromFile(missing).has_value());
    ASSERT_EQ(capture.texts.size(), 1u);
    // The rest of the message is the system loader's own wording, so only its start and the cause
    // are compared.
    std::string const expectedStart = "Failed loading library from '" + missing.GetPath().GetStdString() + "': ";
    EXPECT_TRUE(capture.texts[0].starts_with(expectedStart)) << capture.texts[0];
    EXPECT_NE(capture.texts[0].find("No such file or directory"), std::string::npos) << capture.texts[0];
    EXPECT_NE(capture.prefixes[0].find("ERRR: "), std::string::npos);
}

TEST(DynamicLibraryTest, BareNameIsNotLookedUpOnTheSearchPath) {
    // The C library is on every search path; a bare name must still mean the current folder.
    test::LogCapture capture;
    EXPECT_FALSE(DynamicLibrary::CreateFromFile(File("libc.so.6")).has_value());
    ASSERT_EQ(capture.texts.size(), 1u);
    // The log shows the bare name already joined to the current folder, where no such file is
    // expected.
    std::string const absolute = (std::filesystem::current_path() / "libc.so.6").string();
    EXPECT_TRUE(capture.texts[0].starts_with("Failed loading library from '" + absolute + "': ")) << capture.texts[0];
}

}  // namespace
}  // namespace kesh
