#include "viewer/state/AppState.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kesh::test {
namespace {

// Published states are read on other threads without a lock while the working state goes on
// changing: a sub-state that a published copy holds is never written (the thread sanitizer
// watches), and every copy stays as it was published.
TEST(AppStateThreadsTest, PublishedStatesStayAsTheyWereWhileTheWorkingStateMoves) {
    constexpr int kSteps = 2000;
    constexpr int kReaders = 3;
    // One single-slot mailbox per reader: the newest state, exchanged.
    std::vector<std::atomic<AppState*>> mailboxes(kReaders);
    for (std::atomic<AppState*>& mailbox : mailboxes)
        mailbox = nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};

    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&, reader] {
            std::unique_ptr<AppState> current;
            std::vector<AppState> kept;  // copies share the sub-states further
            for (;;) {
                bool const finished = done.load();
                if (AppState* const taken = mailboxes[reader].exchange(nullptr))
                    current.reset(taken);
                if (current != nullptr) {
                    // Step i set a span of i ms and added a row every tenth step.
                    int64_t const span = current->timeline->span.GetMillis();
                    size_t const rows = current->session->metrics->metrics.size();
                    if (rows != static_cast<size_t>(span / 10) || current->timeline->span.GetMillis() != span)
                        ++inconsistent;
                    kept.push_back(*current);
                    if (kept.size() > 8)
                        kept.erase(kept.begin());
                    for (AppState const& old : kept) {
                        if (old.session->metrics->metrics.size() != static_cast<size_t>(old.timeline->span.GetMillis() / 10))
                            ++inconsistent;
                    }
                }
                if (finished)
                    return;
            }
        });
    }

    AppState working;
    for (int step = 1; step <= kSteps; ++step) {
        ZoomTimeline zoom;
        zoom.mode = ZoomMode::Span;
        zoom.span = Time::FromMillis(step);
        zoom.Do(working);
        if (step % 10 == 0)
            AddActivityChannelMetric(static_cast<uint16_t>(step)).Do(working);
        for (std::atomic<AppState*>& mailbox : mailboxes)
            delete mailbox.exchange(new AppState(working));
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    for (std::atomic<AppState*>& mailbox : mailboxes)
        delete mailbox.exchange(nullptr);

    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(working.session->metrics->metrics.size(), static_cast<size_t>(kSteps / 10));
}

}  // namespace
}  // namespace kesh::test
