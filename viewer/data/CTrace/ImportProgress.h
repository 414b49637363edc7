#pragma once

#include "kesh-core/String.h"

#include <cstddef>
#include <functional>
#include <utility>

namespace kesh {

// The progress texts and the stop test of a trace import, on the importing thread. A step
// over N items publishes "<step>: 0%" when it begins and, after item k (from 1), the whole
// part of (100 / N) × k, computed in single precision, whenever that differs from the last
// percentage it published: 99 items end at 99%, 100 at 100%.
class ImportProgress {
public:
    ImportProgress(std::function<void(String const&)> publishText, std::function<bool()> stopTest)
        : publish(std::move(publishText)), stopRequested(std::move(stopTest)) {}

    void Publish(String const& text) const { publish(text); }
    bool IsStopRequested() const { return stopRequested(); }

    void BeginStep(char const* name, size_t count) {
        stepName = name;
        factor = 100.0f / static_cast<float>(count);
        lastPercent = 0;
        publish(stepName + ": 0%");
    }
    void Advance(size_t done) {
        int const percent = static_cast<int>(factor * static_cast<float>(done));
        if (percent != lastPercent) [[unlikely]] {
            lastPercent = percent;
            publish(stepName + ": " + String(percent) + "%");
        }
    }
    // The last text a step published.
    String GetLastStepText() const { return stepName + ": " + String(lastPercent) + "%"; }

private:
    std::function<void(String const&)> publish;
    std::function<bool()> stopRequested;
    String stepName;
    float factor = 0;
    int lastPercent = 0;
};

}  // namespace kesh
