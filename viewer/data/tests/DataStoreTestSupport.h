/*
 * Common ground for the store tests: a fixed running version, a temporary folder per test and
 * helpers that pick values out of saved files. The fixture sets the version in its constructor,
 * before the test body runs, so stamped bytes are known in advance and a version changed by one
 * test does not carry over into the next.
 */
#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesh::test {

inline constexpr int64_t kSecond = 1'000'000'000;

// The version the store stamps in these tests: 2.3.0x0405.
inline Version StoreTestVersion() {
    Version version;
    version.major = 2;
    version.minor = 3;
    version.micro = 0x0405;
    return version;
}

inline void SetRunningVersion(Version const& version) {
    ProductInfo::SetCurrent(ProductInfo("Company", "Vespane", version));
}

// A temporary folder and the running version the store stamps.
class DataStoreTest : public ::testing::Test {
protected:
    DataStoreTest() { SetRunningVersion(StoreTestVersion()); }

    std::vector<uint8_t> ReadBytes(File const& file) { return file.ReadAsBinary().value_or(std::vector<uint8_t>{}); }
    template <typename T>
    T ReadAt(File const& file, size_t offset) {
        std::vector<uint8_t> const bytes = ReadBytes(file);
        T value{};
        // A file that cannot be read or is too short gives a zero value, so an expected 0 does not
        // prove that the bytes exist.
        if (offset + sizeof(T) <= bytes.size())
            std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    uint64_t RowCountOf(File const& file) { return ReadAt<uint64_t>(file, 8); }
    std::string MagicOf(File const& file) {
        std::vector<uint8_t> const bytes = ReadBytes(file);
        return bytes.size() < 4 ? std::string() : std::string(bytes.begin(), bytes.begin() + 4);
    }

    TemporaryFolder temporary;
};

}  // namespace kesh::test
