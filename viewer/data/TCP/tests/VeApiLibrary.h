/*
 * Opens the shared library at run time and resolves its C functions by name into typed pointers.
 * Construction does all the work: the open comes first because each lookup goes through its
 * handle. Check handle and then complete before calling through a pointer.
 */
#pragma once

#include "VeApi/VeApi.h"

#include <dlfcn.h>

namespace kesh::test {

// The library's C interface, looked up in the shared library as a program would.
struct VeApiLibrary {
    VeApiLibrary() {
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
        handle = dlopen(VEAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        Find(initialize, "veInitialize");
        Find(release, "veRelease");
        Find(setupTCPOutput, "veSetupTCPOutput");
        Find(startOutput, "veStartOutput");
        Find(setupGoogleTraceOutput, "veSetupGoogleTraceOutput");
        Find(stopOutput, "veStopOutput");
        Find(addCounter, "veAddCounter");
        Find(setCounterValue, "veSetCounterValue");
        Find(addChannel, "veAddActivityChannel");
        Find(addRecurring, "veAddRecurringActivity");
        Find(startRecurring, "veStartRecurringActivity");
        Find(startActivity, "veStartActivity");
        Find(stopActivity, "veStopActivity");
        Find(startFlow, "veStartFlow");
        Find(stopFlow, "veStopFlow");
        Find(addMarker, "veAddMarker");
    }
    template <typename F>
    void Find(F*& function, char const* name) {
        // The cast is unchecked: the name must be that of the function in the member's decltype.
        function = reinterpret_cast<F*>(dlsym(handle, name));
        // One missing name leaves this false for good, while later names are still looked up.
        complete = complete && function != nullptr;
    }

    void* handle = nullptr;
    // Only a failed lookup clears this, so it stays true when the library did not open; handle
    // tells that.
    bool complete = true;
    // decltype does not evaluate its operand, so these declarations need no linking against the
    // library.
    decltype(veInitialize)* initialize = nullptr;
    decltype(veRelease)* release = nullptr;
    decltype(veSetupTCPOutput)* setupTCPOutput = nullptr;
    decltype(veStartOutput)* startOutput = nullptr;
    decltype(veSetupGoogleTraceOutput)* setupGoogleTraceOutput = nullptr;
    decltype(veStopOutput)* stopOutput = nullptr;
    decltype(veAddCounter)* addCounter = nullptr;
    decltype(veSetCounterValue)* setCounterValue = nullptr;
    decltype(veAddActivityChannel)* addChannel = nullptr;
    decltype(veAddRecurringActivity)* addRecurring = nullptr;
    decltype(veStartRecurringActivity)* startRecurring = nullptr;
    decltype(veStartActivity)* startActivity = nullptr;
    decltype(veStopActivity)* stopActivity = nullptr;
    decltype(veStartFlow)* startFlow = nullptr;
    decltype(veStopFlow)* stopFlow = nullptr;
    decltype(veAddMarker)* addMarker = nullptr;
};

}  // namespace kesh::test
