// A small instrumented program: it loads the instrumentation library as any program would,
// streams a few threads of nested activities, recurring activities, counters, flows and
// markers to a viewer, and ends when the two bytes "o/" arrive on its standard input or the
// input closes.
#include "VeApi/VeApi.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Also the length of the workers' colour table, so a higher count needs more colours there.
constexpr int kWorkerCount = 3;
// With the work of a frame, about 60 frames a second.
constexpr auto kIdleBetweenFrames = std::chrono::milliseconds(4);

// The library's functions, looked up by name.
struct VeApi {
    // decltype takes each signature from the header without using the function, so the program
    // needs no link-time reference to the library.
    decltype(&veInitialize) initialize = nullptr;
    decltype(&veRelease) release = nullptr;
    decltype(&veSetupTCPOutput) setupTCPOutput = nullptr;
    decltype(&veStopAllOutputs) stopAllOutputs = nullptr;
    decltype(&veAddCounter) addCounter = nullptr;
    decltype(&veSetCounterValue) setCounterValue = nullptr;
    decltype(&veAddActivityChannelForCurrentThread) addChannelForCurrentThread = nullptr;
    decltype(&veAddRecurringActivity) addRecurringActivity = nullptr;
    decltype(&veStartRecurringActivity) startRecurringActivity = nullptr;
    decltype(&veStartActivity) startActivity = nullptr;
    decltype(&veStopActivity) stopActivity = nullptr;
    decltype(&veStartFlow) startFlow = nullptr;
    decltype(&veStopFlow) stopFlow = nullptr;
    decltype(&veAddMarker) addMarker = nullptr;
};

template <typename Function>
bool Find(void* library, char const* name, Function& function) {
    // The pointer type is deduced from the member passed in, so the cast matches the header's
    // signature.
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr)
        std::fprintf(stderr, "VeApiExample: the library has no '%s'.\n", name);
    return function != nullptr;
}

bool FindAll(void* library, VeApi& api) {
    // The chain stops at the first name not found, which is the one reported; pointers after it
    // stay null, so the table may be used only when this returns true.
    return Find(library, "veInitialize", api.initialize) && Find(library, "veRelease", api.release) &&
           Find(library, "veSetupTCPOutput", api.setupTCPOutput) &&
           Find(library, "veStopAllOutputs", api.stopAllOutputs) && Find(library, "veAddCounter", api.addCounter) &&
           Find(library, "veSetCounterValue", api.setCounterValue) &&
           Find(library, "veAddActivityChannelForCurrentThread", api.addChannelForCurrentThread) &&
           Find(library, "veAddRecurringActivity", api.addRecurringActivity) &&
           Find(library, "veStartRecurringActivity", api.startRecurringActivity) &&
           Find(library, "veStartActivity", api.startActivity) && Find(library, "veStopActivity", api.stopActivity) &&
           Find(library, "veStartFlow", api.startFlow) && Find(library, "veStopFlow", api.stopFlow) &&
           Find(library, "veAddMarker", api.addMarker);
}

// The library beside this executable, else the one it was built with.
std::string FindLibraryPath() {
    char self[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t const size = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (size > 0) {
        std::string path(self, static_cast<size_t>(size));
        // The + 1 keeps the slash: "/opt/demo/VeApiExample" becomes "/opt/demo/libVeApi.so".
        path = path.substr(0, path.rfind('/') + 1) + "libVeApi.so";
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return VEAPI_LIBRARY_PATH;
}

void PrintLibraryMessage(char severity, char const* text) {
    if (severity > 0)
        std::fprintf(stderr, "%s\n", text);
}

// Stands in for work; its length varies from frame to frame, so the timeline shows texture.
void Busy(std::chrono::microseconds duration) {
    // Sleeps instead of spinning, so the activities take time without loading the processor.
    std::this_thread::sleep_for(duration);
}

// One instance in main, used by all workers. Only the two atomics change while they run; the plain
// fields are set before the threads start and only read afterwards, so they need no lock.
struct Shared {
    std::atomic<bool> running{true};
    // A flow started by one worker and ended by the next.
    std::atomic<uint64_t> handedOverFlow{~uint64_t(0)};
    uint32_t frame = 0;
    uint32_t update = 0;
    uint32_t render = 0;
    uint16_t loadCounter = 0;
    uint16_t queueCounter = 0;
};

// Runs on its own thread until running turns false, which is checked once per frame, so a stop
// takes effect after the current frame. Activities are closed in the reverse of the order they
// were opened, which keeps them nested.
void Worker(VeApi const& api, Shared& shared, int index) {
    std::string const name = "Worker " + std::to_string(index + 1);
    uint32_t const channelColors[kWorkerCount] = {0x3C8DE6, 0x4CC26B, 0xE69A3C};
    uint16_t const channel = api.addChannelForCurrentThread(name.c_str(), channelColors[index % kWorkerCount]);
    for (uint64_t frame = 0; shared.running.load(); ++frame) {
        uint64_t const frameActivity = api.startRecurringActivity(channel, shared.frame);

        // Taking the flow and leaving the empty mark is one atomic step, so two workers can't both
        // end the same flow. All bits set means that none is waiting.
        uint64_t const handed = shared.handedOverFlow.exchange(~uint64_t(0));
        if (handed != ~uint64_t(0))
            api.stopFlow(handed, channel);

        uint64_t const update = api.startRecurringActivity(channel, shared.update);
        uint64_t const physics = api.startActivity(channel, "Physics", 0x9B59B6);
        // Runs from 1500 to 4300 microseconds in steps of 700; adding the index shifts the pattern
        // between workers. Worker 1 (index 0) in frame 3 sleeps 1500 + 700 * 3 = 3600.
        Busy(std::chrono::microseconds(1500 + 700 * ((frame + index) % 5)));
        api.stopActivity(physics);
        uint64_t const logic = api.startActivity(channel, "Game Logic", 0x1ABC9C);
        Busy(std::chrono::microseconds(1000 + 400 * (frame % 3)));
        api.stopActivity(logic);
        api.stopActivity(update);

        uint64_t const render = api.startRecurringActivity(channel, shared.render);
        // Between 3000 and 6000 microseconds: index 0 in frame 1 has 7 % 4 = 3 and so sleeps 6000.
        Busy(std::chrono::microseconds(3000 + 1000 * ((frame * 7 + index) % 4)));
        if (frame % 10 == 0) {
            // A flow that no other worker took in time ends here, so none stays open.
            uint64_t const untaken = shared.handedOverFlow.exchange(api.startFlow(channel));
            if (untaken != ~uint64_t(0))
                api.stopFlow(untaken, channel);
        }
        api.stopActivity(render);

        // Only the first worker sets the counters and markers, so each counter gets a single
        // series of values. Load swings between 10 and 90, and the queue depth climbs from 0 to 31
        // and starts again.
        if (index == 0) {
            double const seconds = static_cast<double>(frame) * 0.016;
            api.setCounterValue(shared.loadCounter, static_cast<float>(50.0 + 40.0 * std::sin(seconds)));
            api.setCounterValue(shared.queueCounter, static_cast<float>(frame % 32));
            // Counts frames, not clock time: frame 0 gives "Second 0", frame 120 gives "Second 2".
            if (frame % 60 == 0)
                api.addMarker(("Second " + std::to_string(frame / 60)).c_str());
        }
        api.stopActivity(frameActivity);
        // Outside the frame's activity, so the pause shows as a gap between frames.
        std::this_thread::sleep_for(kIdleBetweenFrames);
    }
}

// Blocks until "o/" arrives or the input ends.
void WaitForQuitCommand() {
    char previous = 0;
    char current = 0;
    // One byte at a time, keeping the one before, so the pair is found anywhere in the input, even
    // in "oo/". End of input and a read error both end the loop.
    while (read(STDIN_FILENO, &current, 1) == 1) {
        if (previous == 'o' && current == '/')
            return;
        previous = current;
    }
}

}  // namespace

int main() {
    std::string const libraryPath = FindLibraryPath();
    // RTLD_NOW makes unresolved function references fail here rather than at a later call;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "VeApiExample: cannot load '%s': %s\n", libraryPath.c_str(), dlerror());
        return 1;
    }
    VeApi api;
    // initialize is called only once every function has been found, since the || stops at a failed
    // lookup.
    if (!FindAll(library, api) || api.initialize(VEAPI_INTERFACE_VERSION, &PrintLibraryMessage) == nullptr) {
        std::fprintf(stderr, "VeApiExample: cannot initialize the library.\n");
        dlclose(library);
        return 1;
    }
    if (api.setupTCPOutput("VeApiExample", true) == 0xFFFF)
        std::fprintf(stderr, "VeApiExample: no TCP output, running without it.\n");

    // The IDs have to be filled in before the first worker starts, because the workers read them
    // without synchronisation.
    Shared shared;
    shared.frame = api.addRecurringActivity("Frame", 0x607D8B);
    shared.update = api.addRecurringActivity("Update", 0x2ECC71);
    shared.render = api.addRecurringActivity("Render", 0xE74C3C);
    shared.loadCounter = api.addCounter("Load", 0x3498DB);
    shared.queueCounter = api.addCounter("Queue Depth", 0xF1C40F);

    std::vector<std::thread> workers;
    // std::thread copies its arguments, so the references are wrapped; both objects outlive the
    // workers, which are joined below.
    for (int i = 0; i < kWorkerCount; ++i)
        workers.emplace_back(Worker, std::cref(api), std::ref(shared), i);

    WaitForQuitCommand();
    // The order matters: workers call into the library until they are joined, so outputs are
    // stopped, the library released and its code unloaded only after that.
    shared.running = false;
    for (std::thread& worker : workers)
        worker.join();
    api.stopAllOutputs();
    api.release();
    dlclose(library);
    return 0;
}
