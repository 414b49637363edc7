/*
 * Loads the real library, takes its sampling server and has NameCrashAddresses name three
 * addresses of the running process from its own memory maps. The same server then gets a malformed
 * request directly, to check how it refuses.
 */
#include "viewer/app/CrashSymbols.h"

#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kesh {

// Kept out of the anonymous namespace, which would otherwise show in the expected name; noinline
// and the volatile read keep a real body to point into.
__attribute__((noinline)) int CrashSymbolsKnownFunction(int value) {
    return value * 5 + *static_cast<int volatile*>(&value);
}

namespace {

// A crash report's addresses named by the library the viewer loads, from the maps the report
// keeps: here this test's own.
TEST(CrashSymbolsLibraryTest, TheLibraryNamesAReportsAddressesFromItsMaps) {
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle != nullptr && library.complete);
    IVeApiBackend* backend = library.initialize(VEAPI_INTERFACE_VERSION, nullptr);
    ASSERT_NE(backend, nullptr);
    IVeApiSamplingServer* server = backend->GetSamplingServer();
    ASSERT_NE(server, nullptr);

    std::ifstream in("/proc/self/maps");
    std::stringstream maps;
    maps << in.rdbuf();
    uint64_t const function = reinterpret_cast<uint64_t>(&CrashSymbolsKnownFunction);
    // Three bytes past the start must still give the bare function name. 0x10 lies in no mapping,
    // so its name is empty but keeps its place.
    std::vector<String> const names =
        NameCrashAddresses(*server, String(maps.str()), {function + 3, reinterpret_cast<uint64_t>(&getppid), 0x10});
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].GetStdString(), "kesh::CrashSymbolsKnownFunction(int) (viewer-app-library-tests)");
    EXPECT_EQ(names[1].GetStdString(), "getppid (libc.so.6)");
    EXPECT_TRUE(names[2].IsEmpty());

    // A malformed request is refused with no answer.
    uint64_t size = 64;
    char8_t buffer[64] = {};
    char8_t const request[] = u8"{\"maps\": 3}";
    // The length leaves out the terminating zero: 11 of the array's 12 bytes.
    EXPECT_FALSE(server->GetSymbols(request, sizeof(request) - 1, buffer, size));
    EXPECT_EQ(size, 0u);
    library.release();
}

}  // namespace
}  // namespace kesh
