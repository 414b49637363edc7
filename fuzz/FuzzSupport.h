#pragma once

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A property of the code under test that must hold for every input. When it fails the run
// stops as a crash, and libFuzzer keeps the input that did it.
#define KESH_FUZZ_CHECK(condition)                                                                      \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                               \
        }                                                                                               \
    } while (false)

namespace kesh::fuzz {

// Takes every log line and drops it: the lines are built from the outside input like the
// viewer's, so their formatting is fuzzed too, but writing them would slow every run down.
class DiscardingLog : public TextWriter {
public:
    DiscardingLog() {
        Logger::Instance().SetEnabledMask(0xFF);
        Logger::Instance().AddTextWriter(*this);
    }
    DiscardingLog(DiscardingLog const&) = delete;
    DiscardingLog& operator=(DiscardingLog const&) = delete;

    void SetColor(TextWriterColor) override {}
    void Write(String const&) override {}
    void WriteLine(String const&) override {}
};

// Enables logging into a DiscardingLog once per process; the writer lives until the end.
inline void DiscardLogLines() {
    static DiscardingLog* const log = new DiscardingLog();
    (void)log;
}

// A folder of this process under the system's temporary folder, made on first use, emptied
// by the caller between runs and removed when the process exits normally. Ends with "/".
inline std::string const& GetScratchFolder() {
    static std::string const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesh-fuzz-XXXXXX").string();
        char const* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            std::perror("kesh-fuzz: cannot make a scratch folder");
            std::abort();
        }
        return std::string(made) + "/";
    }();
    // Registered once the folder's name is complete, so it runs before the name goes.
    static bool const removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(GetScratchFolder(), ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

}  // namespace kesh::fuzz
