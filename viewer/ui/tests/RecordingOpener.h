#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kesh::test {

// Stands in for the desktop's opener while it lives: an "xdg-open" first on the search path
// that records its arguments and then stays a while, as a browser that was started does.
// Main thread of a GUI suite.
class RecordingOpener {
public:
    explicit RecordingOpener(TemporaryFolder const& folder)
        : record(folder.Child("opener/record.txt")),
          searchPath(folder.Child("opener/").GetPath().GetStdString() + ":" + std::getenv("PATH")),
          path("PATH", searchPath.c_str()) {
        File const opener = folder.Child("opener/xdg-open");
        std::string const script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" end > '" + record.GetPath().GetStdString() +
                                   "'\nexec >/dev/null 2>&1\nsleep 30\n";
        EXPECT_TRUE(opener.ReplaceContents(script.data(), script.size()));
        EXPECT_EQ(chmod(opener.GetPath().GetCString(), 0755), 0);
    }

    // The count of arguments and the arguments it was given, once it has written them; empty
    // when it was not called within a generous wait.
    std::vector<std::string> WaitForArguments() const {
        std::vector<std::string> lines;
        bool const called = PumpUntil(
            [&] {
                lines.clear();
                std::optional<std::vector<uint8_t>> const written = record.ReadAsBinary();
                std::istringstream stream(written ? std::string(written->begin(), written->end()) : std::string());
                for (std::string line; std::getline(stream, line);)
                    lines.push_back(line);
                return !lines.empty() && lines.back() == "end";
            },
            std::chrono::seconds(60));
        if (!called)
            return {};
        lines.pop_back();
        return lines;
    }

private:
    File const record;
    std::string const searchPath;
    ScopedEnvironment const path;
};

}  // namespace kesh::test
