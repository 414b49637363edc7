#pragma once

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/tests/ManagerTestDevice.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Shaders/tests/ShaderTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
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

// A shader folder in a temporary folder. Every write moves the file's modification time one
// second past the previous write's, so a reload sees each change however fast they come.
class ShaderFolder {
public:
    void Write(char const* name, std::string_view text) {
        File const file = folder.Child(name);
        ASSERT_TRUE(WriteTestFile(file, text));
        ASSERT_TRUE(SetModificationTime(file, nextTime++));
    }
    // The program list, made of the given "Program" elements.
    void WritePrograms(std::string_view programs) {
        Write(ShaderBinDirectory::kDefaultProgramListName,
              std::string("<ShaderPrograms>") + std::string(programs) + "</ShaderPrograms>");
    }
    std::unique_ptr<ShaderBin> MakeBin() const { return std::make_unique<ShaderBinDirectory>(folder.GetFolder()); }

private:
    TemporaryFolder folder;
    int64_t nextTime = kFileTime;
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
