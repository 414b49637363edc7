/*
 * Gives presentation tests an X11 window to draw in and a Vulkan instance whose validation
 * messages turn into test failures. The instance and its messenger sit in one static holder,
 * filled by the first GetPresentationInstance() and emptied by a gtest environment after the last
 * test. Each PresentationTest opens its own device on that instance and starts with an empty
 * report. The messenger's callback adds to the report under a lock while the test runs, and
 * TearDown() closes the device and raises one failure for each message collected.
 */
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/tests/ValidationLayerLeaks.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

namespace kesh::test {

namespace {

// The messenger is a child of the instance, so it must be destroyed first.
struct PresentationInstance {
    std::unique_ptr<VulkanInstance> instance;
    vk::DebugUtilsMessengerEXT messenger;
};

PresentationInstance& Shared() {
    static PresentationInstance shared;
    return shared;
}

// Destroys the shared instance after the last test, while the drivers are still loaded.
class PresentationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        PresentationInstance& shared = Shared();
        // When no instance was made the messenger is still null, so the instance isn't
        // dereferenced. The call needs the instance's own dispatcher, hence the reset only
        // afterwards.
        if (shared.messenger)
            shared.instance->instance.destroyDebugUtilsMessengerEXT(shared.messenger, nullptr, shared.instance->dispatcher);
        shared.messenger = nullptr;
        shared.instance.reset();
    }
};

::testing::Environment* const presentationEnvironment = ::testing::AddGlobalTestEnvironment(new PresentationEnvironment());

// Guards the collected messages: the layer calls back on whichever thread makes the Vulkan call,
// which may be a render thread.
std::mutex reportLock;

VKAPI_ATTR VkBool32 VKAPI_CALL CollectMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              VkDebugUtilsMessengerCallbackDataEXT const* data, void*) {
    // The severity bits grow with severity, so the comparison lets warnings and errors through and
    // drops info and verbose messages.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        std::lock_guard<std::mutex> lock(reportLock);
        // A std::string can't be built from null, so a message without text is kept as an empty
        // one and still fails the test.
        GetValidationReport().messages.push_back(data->pMessage != nullptr ? data->pMessage : "");
    }
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

}  // namespace

std::unique_ptr<TestWindow> TestWindow::Create(uint32_t width, uint32_t height) {
    // Before the process's first Xlib call: the render thread and the test share displays.
    static bool const threadsInitialised = XInitThreads() != 0;
    EXPECT_TRUE(threadsInitialised);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        char const* name = std::getenv("DISPLAY");
        ADD_FAILURE() << "cannot open the X display '" << (name != nullptr ? name : "")
                      << "': scripts/test.sh starts Xvfb for the tests (scripts/with-xvfb.sh)";
        return nullptr;
    }
    XSetWindowAttributes attributes{};
    // Must be selected before the window is mapped: without it the server sends no MapNotify and
    // the loop below waits for ever.
    attributes.event_mask = StructureNotifyMask;
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    Window const window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
    XMapWindow(display, window);
    // XNextEvent blocks, and events that come before MapNotify are dropped. XGetImage in
    // ReadPixel() needs a window that is mapped.
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            break;
    }
    // The constructor is private, so std::make_unique can't call it.
    std::unique_ptr<TestWindow> created(new TestWindow());
    created->surface = {display, window};
    return created;
}

TestWindow::~TestWindow() {
    XDestroyWindow(surface.display, surface.window);
    XCloseDisplay(surface.display);
}

uint32_t TestWindow::ReadPixel(int x, int y) const {
    // Waits until the server has handled this connection's requests; 0 keeps the queued events.
    XSync(surface.display, 0);
    XImage* image = XGetImage(surface.display, surface.window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        ADD_FAILURE() << "XGetImage failed at " << x << ", " << y;
        // 0 is also a black pixel; only the failure added above tells the two apart.
        return 0;
    }
    // Keeps the low 24 bits: 0xFF00FF33 becomes 0x00FF33.
    uint32_t const pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

void TestWindow::Resize(uint32_t width, uint32_t height) {
    XResizeWindow(surface.display, surface.window, width, height);
    XSync(surface.display, 0);
}

ValidationReport& GetValidationReport() {
    static ValidationReport report;
    return report;
}

VulkanInstance* GetPresentationInstance() {
    static bool attempted = false;
    PresentationInstance& shared = Shared();
    if (attempted)
        return shared.instance.get();
    // Set before the attempt, so a failure is not retried: later tests get null at once.
    attempted = true;
    VulkanInstanceRequirements requirements;
    VulkanPlatformProfile::GetCurrent().RequirePresentation(requirements);
    requirements.requiredLayers = {"VK_LAYER_KHRONOS_validation"};
    requirements.RequireExtension("VK_EXT_debug_utils");
    shared.instance = VulkanInstance::Create(GetTestProduct(), requirements);
    if (!shared.instance)
        return nullptr;
    // Unloaded with the instance, the layer's code would be gone before the leak check
    // reads its stacks; the layer keeps about 7 KB for good at its first device.
    KeepValidationLayerLoaded();
    vk::DebugUtilsMessengerCreateInfoEXT info;
    info.messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eError;
    info.messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral | vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance;
    info.pfnUserCallback = &CollectMessage;
    // Without a messenger the report would stay empty and tests would pass unchecked, so the
    // instance is given up too.
    if (shared.instance->instance.createDebugUtilsMessengerEXT(&info, nullptr, &shared.messenger,
                                                              shared.instance->dispatcher) != vk::Result::eSuccess)
        shared.instance.reset();
    return shared.instance.get();
}

void PresentationTest::SetUp() {
    instance = GetPresentationInstance();
    ASSERT_NE(instance, nullptr) << "no Vulkan instance with the Xlib surface and the validation layer: is VK_DRIVER_FILES "
                                    "set to lavapipe's driver file?";
    VulkanDeviceRequirements requirements;
    VulkanPlatformProfile::GetCurrent().RequirePresentation(requirements);
    deviceID = instance->OpenDevice(requirements, nullptr);
    device = instance->devices.Find(deviceID);
    ASSERT_NE(device, nullptr) << "lavapipe could not be opened with VK_KHR_swapchain";
    std::lock_guard<std::mutex> lock(reportLock);
    // Drops what was reported before the test body, the opening of the device included.
    GetValidationReport().messages.clear();
}

void PresentationTest::TearDown() {
    // Closed before the report is read, so that messages about the closing count as well. The lock
    // is taken only afterwards, because CollectMessage() takes the same mutex on this thread and
    // would deadlock.
    if (device != nullptr)
        instance->CloseDevice(deviceID);
    std::lock_guard<std::mutex> lock(reportLock);
    for (std::string const& message : GetValidationReport().messages)
        ADD_FAILURE() << "validation: " << message;
    GetValidationReport().messages.clear();
}

}  // namespace kesh::test
