#pragma once

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Shaders/tests/ShaderTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesh::test {

// Sources without "#version" (the compiler's default applies), so that defines may go in
// front of them. The triangle covers the centre of the target and leaves its corners.
inline constexpr char kTriangleVert[] = R"(
void main() {
    vec2 positions[3] = vec2[](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.0, 0.5));
    gl_Position = vec4(positions[gl_VertexIndex], 0.0, 1.0);
}
)";
inline constexpr char kRedFrag[] = R"(
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0, 0.0, 0.0, 1.0); }
)";
inline constexpr char kBlueFrag[] = R"(
layout(location = 0) out vec4 color;
void main() { color = vec4(0.0, 0.0, 1.0, 1.0); }
)";

// A shader folder in a temporary folder. Files keep the times the file system gives them, so
// several saves fall within one second as they do when someone edits a shader. A write that
// lands less than 2 ms after the one before (the file clock ticks coarsely) is made again a
// moment later, so that each save is a change at the millisecond.
class ShaderFolder {
public:
    void Write(char const* name, std::string_view text) {
        File const file = folder.Child(name);
        for (int attempt = 0;; ++attempt) {
            ASSERT_TRUE(WriteTestFile(file, text));
            struct stat status{};
            ASSERT_EQ(stat(file.GetSTDPath().c_str(), &status), 0);
            int64_t const time = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
            if (time - lastWrite >= 2'000'000 || time < lastWrite) {
                lastWrite = time;
                return;
            }
            ASSERT_LT(attempt, 1000) << "the file clock does not move";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The program list, made of the given "Program" elements.
    void WritePrograms(std::string_view programs) {
        Write(ShaderBinDirectory::kDefaultProgramListName,
              std::string("<ShaderPrograms>") + std::string(programs) + "</ShaderPrograms>");
    }
    File GetFile(char const* name) const { return folder.Child(name); }
    std::unique_ptr<ShaderBin> MakeBin() const { return std::make_unique<ShaderBinDirectory>(folder.GetFolder()); }

private:
    TemporaryFolder folder;
    // The file time of the last write, in nanoseconds since the Unix epoch.
    int64_t lastWrite = 0;
};

// A shader manager on lavapipe with the image manager's samplers, and a shader folder.
class ShaderManagerDeviceTest : public ManagerDeviceTest {
protected:
    void SetUp() override {
        ManagerDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        images = ImageManager::Create(*logicalDevice, groundsKeeper);
        ASSERT_NE(images, nullptr);
        manager = std::make_unique<ShaderManager>(*logicalDevice, groundsKeeper, *images);
    }
    void TearDown() override {
        manager.reset();
        images.reset();
        ManagerDeviceTest::TearDown();
    }

    ShaderProgram const* Load(char const* name) {
        handles.push_back(manager->LoadProgram(ProgramID(name)));
        return manager->FindProgramForHandle(handles.back());
    }

    ShaderFolder shaders;
    std::unique_ptr<ImageManager> images;
    std::unique_ptr<ShaderManager> manager;
    // What Load returned, kept so that the programs stay.
    std::vector<ProgramHandle> handles;
};

// The captured texts without the shader folder's lines about reading its program list.
inline std::vector<std::string> WithoutListParsing(LogCapture const& log) {
    std::vector<std::string> texts;
    for (std::string const& text : log.texts) {
        if (text.rfind("Parsing ", 0) != 0)
            texts.push_back(text);
    }
    return texts;
}

inline bool HasText(LogCapture const& log, std::string const& text) {
    return std::find(log.texts.begin(), log.texts.end(), text) != log.texts.end();
}

}  // namespace kesh::test
