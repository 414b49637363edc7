#include "kesh-core/IO/File.h"
#include "kesh-core/System/Process.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kesh {
namespace {

// Writes an executable shell script that records its arguments, one a line after their
// count, and then "end", into `record`. It uses shell built-ins only: it may run with an
// empty environment.
void WriteRecordingScript(File const& script, File const& record) {
    std::string const text = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" end > '" + record.GetPath().GetStdString() + "'\n";
    ASSERT_TRUE(script.ReplaceContents(text.data(), text.size()));
    ASSERT_EQ(chmod(script.GetPath().GetCString(), 0755), 0);
}

// The recorded lines, once the script has finished writing them; empty after a generous wait.
std::vector<std::string> WaitForRecord(File const& record) {
    std::vector<std::string> lines;
    bool const finished = test::WaitUntil(
        [&] {
            lines.clear();
            std::ifstream stream(record.GetPath().GetStdString());
            for (std::string line; std::getline(stream, line);)
                lines.push_back(line);
            return !lines.empty() && lines.back() == "end";
        },
        std::chrono::seconds(60));
    if (!finished)
        return {};
    lines.pop_back();
    return lines;
}

std::string GetSearchPath() {
    char const* current = std::getenv("PATH");
    return current != nullptr ? current : "";
}

TEST(ProcessTest, DefaultApplicationGetsThePathAsOneArgument) {
    test::TemporaryFolder folder;
    File const record = folder.Child("record.txt");
    WriteRecordingScript(folder.Child("bin/xdg-open"), record);
    std::string const searchPath = folder.Child("bin/").GetPath().GetStdString() + ":" + GetSearchPath();
    test::ScopedEnvironment const withFakeOpener("PATH", searchPath.c_str());

    // Nothing in the path reaches a shell: quotes, blanks and substitutions arrive as they are.
    std::string const path = folder.GetFolder().GetPath().GetStdString() + "my \"graph\" $(touch pwned); `id`.svg";
    ASSERT_TRUE(Process::OpenFile(String(path), String()));
    EXPECT_EQ(WaitForRecord(record), (std::vector<std::string>{"1", path}));
    EXPECT_FALSE(folder.Child("pwned").Exists());
}

TEST(ProcessTest, ParametersBecomeArgumentsOfTheProgram) {
    test::TemporaryFolder folder;
    File const record = folder.Child("record.txt");
    File const program = folder.Child("a folder/run me.sh");
    WriteRecordingScript(program, record);

    ASSERT_TRUE(Process::OpenFile(program.GetPath(), String("--open  'x y';rm")));
    EXPECT_EQ(WaitForRecord(record), (std::vector<std::string>{"3", "--open", "'x", "y';rm"}));
}

TEST(ProcessTest, FailedStartIsReported) {
    test::TemporaryFolder folder;
    test::LogCapture capture;
    EXPECT_FALSE(Process::OpenFile(folder.Child("no such program").GetPath(), String("x")));
    {
        test::ScopedEnvironment const noOpener("PATH", folder.GetFolder().GetPath().GetCString());  // no "xdg-open" there
        EXPECT_FALSE(Process::OpenFile(String("/tmp/file.txt"), String()));
    }
    ASSERT_EQ(capture.texts.size(), 2u);
    EXPECT_NE(capture.texts[0].find("): : Cannot start '"), std::string::npos) << capture.texts[0];
    EXPECT_NE(capture.texts[0].find("No such file or directory"), std::string::npos) << capture.texts[0];
    EXPECT_NE(capture.texts[1].find("Cannot start 'xdg-open' to open '/tmp/file.txt'"), std::string::npos)
        << capture.texts[1];
}

}  // namespace
}  // namespace kesh
