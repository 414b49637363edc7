#pragma once

#include "kesh-core/String.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace kesh {

// The progress texts and the stop test of a trace import, on the importing thread. A step
// over N items publishes "<step>: 0%" when it begins and, after item k (from 1), the whole
// part of (100 / N) × k, computed in single precision, whenever that differs from the last
// percentage it published: 99 items end at 99%, 100 at 100%.
//
// A step whose items are counted only at its end (the events, counted as the text is
// parsed) may show the share of its input read so far first (ShowShareRead), below 100%,
// and then go on by its items from the percentage reached (ContinueStep): its percentages
// only ever rise.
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
        stepShowingShare = false;
        publish(stepName + ": 0%");
    }
    // Begins the step when it is not the one showing its share, then shows `read` of
    // `total` as a percentage, at most 99%.
    void ShowShareRead(char const* name, uint64_t read, uint64_t total) {
        if (!stepShowingShare || stepName != name) {
            BeginStep(name, 1);
            stepShowingShare = true;
        }
        float const share = total == 0 ? 0.0f : 100.0f / static_cast<float>(total) * static_cast<float>(read);
        int const percent = std::min(99, static_cast<int>(share));
        if (percent > lastPercent) {
            lastPercent = percent;
            publish(stepName + ": " + String(percent) + "%");
        }
    }
    // Counts the step's items from here on: begins it unless it showed its share read.
    void ContinueStep(char const* name, size_t count) {
        if (!stepShowingShare || stepName != name) {
            BeginStep(name, count);
            return;
        }
        factor = 100.0f / static_cast<float>(count);
        stepShowingShare = false;
    }
    void Advance(size_t done) {
        int const percent = static_cast<int>(factor * static_cast<float>(done));
        if (percent > lastPercent) [[unlikely]] {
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
    bool stepShowingShare = false;
};

}  // namespace kesh
