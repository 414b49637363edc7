#include "viewer/state/StateController.h"

#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/ProfilerOutputTCPClient.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/data/tests/DataStoreTestSupport.h"
#include "viewer/state/ActionHotPathSelect.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/state/tests/ThemeSizes.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"
#include "kesh-core/Threading/WaitableEvent.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using State = ProfilerDataServer::State;

constexpr int64_t kSecond = 1'000'000'000;

// The main thread's side of the notification: counts publications.
class CountingUpdater : public ObserverAppState {
public:
    void AppStatePublished() override { published.fetch_add(1); }
    std::atomic<int> published{0};
};

// Records the order in which actions were applied; only the controller's thread writes it
// while the thread runs.
class RecordAction : public Action {
public:
    RecordAction(std::vector<int>& into, int recorded) : log(into), value(recorded) {}
    bool Do(AppState&) override {
        log.push_back(value);
        return true;
    }

private:
    std::vector<int>& log;
    int value;
};

// A live source whose store the test writes itself; its snapshots stay empty.
class ConnectedSource final : public ProfilerDataServer {
public:
    void SetVisibilityFilter(DataVisibilityFilter const&) override {}
    ProfilerDataReader GetDataReader() const override { return {}; }
    State GetState() const override { return State::Connected; }
};

class StateControllerTest : public test::DataStoreTest {
protected:
    void SetUp() override { NewStore("Cache/"); }
    void NewStore(std::string const& folder) {
        store = ProfilerData::Create(temporary.Child(folder.c_str()));
        ASSERT_TRUE(store);
        store->uploadBudget = Time::Max();
    }
    void TearDown() override {
        // The controller before the source, the source before the store.
        if (controller)
            controller->Stop(Thread::kWaitForever);
        controller.reset();
        source.reset();
    }

    File WriteTrace(std::string const& events, char const* name = "trace.json") {
        std::string const text = "{\"traceEvents\":[" + events + "]}";
        File const file = temporary.Child(name);
        EXPECT_TRUE(file.ReplaceContents(text.data(), text.size()));
        return file;
    }

    // The source of a trace file, loaded before the controller sees it.
    void OpenLoaded(std::string const& events) {
        source = std::make_unique<ProfilerOutputCTraceClient>(transfers, *store, WriteTrace(events));
        ASSERT_TRUE(Eventually([&] { return source->GetState() != State::FileReading; }));
        StartController();
    }

    void StartController() {
        controller = std::make_unique<StateController>(*store, *source, updater, String("Session"));
        controller->Start();
    }

    template <typename Condition>
    static bool Eventually(Condition condition) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (condition())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Takes states from the main thread's mailbox until one satisfies `condition`.
    AppState const* WaitForState(std::function<bool(AppState const&)> const& condition) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            AppState const* state = controller->GetUIMailbox().Take();
            if (condition(*state))
                return state;
            std::this_thread::sleep_for(2ms);
        }
        return nullptr;
    }

    uint16_t ChannelOfDepth(AppState const& state, uint8_t depth) {
        for (LiveActivityChannel const& channel : state.reader.liveActivityChannels)
            if (channel.depth == depth)
                return channel.channelID;
        ADD_FAILURE() << "no channel of depth " << int(depth);
        return 0;
    }

    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerData> store;
    std::unique_ptr<ProfilerDataServer> source;
    CountingUpdater updater;
    std::unique_ptr<StateController> controller;
};

// A complete event of thread `tid`, times in microseconds.
std::string Complete(int tid, int64_t ts, int64_t dur, char const* name = "Work") {
    return R"({"ph":"X","pid":1,"tid":)" + std::to_string(tid) + R"(,"ts":)" + std::to_string(ts) +
           R"(,"dur":)" + std::to_string(dur) + R"(,"name":")" + name + "\"}";
}

TEST_F(StateControllerTest, FileOpensOnTenSecondsThenOnItsFirstMinuteOnceLoaded) {
    struct Case {
        char const* what;
        int64_t durationMicros;
        int64_t expectedSpan;
    };
    Case const cases[] = {
        {"a trace of 5 seconds", 5'000'000, 5 * kSecond},
        {"a trace of 10 minutes", 600'000'000, 60 * kSecond},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        NewStore(std::string(c.what) + "/");
        // Enough events that the import still runs when the controller starts.
        std::string events = Complete(1, 0, c.durationMicros);
        for (int i = 0; i < 60'000; ++i)
            events += "," + Complete(2, i * 10, 5);
        source = std::make_unique<ProfilerOutputCTraceClient>(transfers, *store,
                                                              WriteTrace(events, (std::string(c.what) + ".json").c_str()));
        StartController();

        // Before the thread's first pass, both consumers find the opening state.
        for (StateMailbox* mailbox : {&controller->GetUIMailbox(), &controller->GetRenderMailbox()}) {
            AppState const* first = mailbox->Take();
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->dataServer->sessionName, "Session");
            EXPECT_EQ(first->dataServer->state, State::FileReading);
            EXPECT_EQ(first->timeline->fixedEnd, Time(10 * kSecond));
            EXPECT_EQ(first->timeline->span, Time(10 * kSecond));
        }
        EXPECT_GE(updater.published.load(), 1);

        AppState const* loaded = WaitForState([](AppState const& s) { return s.dataServer->state == State::FileLoaded; });
        ASSERT_NE(loaded, nullptr);
        int64_t const minTime = store->minTime.load();
        EXPECT_EQ(loaded->timeline->span, Time(c.expectedSpan));
        EXPECT_EQ(loaded->timeline->fixedEnd, Time(minTime + c.expectedSpan));
        TearDown();
    }
}

TEST_F(StateControllerTest, FileSeenLoadedFirstKeepsItsOpeningWindow) {
    OpenLoaded(Complete(1, 0, 5'000'000));
    AppState const* state = WaitForState([](AppState const& s) { return s.reader.timeBounds.start <= s.reader.timeBounds.end; });
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->dataServer->state, State::FileLoaded);
    EXPECT_EQ(state->timeline->fixedEnd, Time(10 * kSecond));
    EXPECT_EQ(state->timeline->span, Time(10 * kSecond));
}

// A trace read only up to a bad event keeps saying so with the session, with how many events
// were read and the reason reading stopped; a whole one says nothing.
TEST_F(StateControllerTest, PartialImportLeavesALastingNotice) {
    std::string events;
    for (int i = 0; i < 100; ++i)
        events += (i == 0 ? "" : ",") + (i == 50 ? std::string(R"({"ph":"X","pid":1,"tid":1,"ts":50000,"dur":"500","name":"Bad"})")
                                                 : Complete(1, i * 1000, 500));
    OpenLoaded(events);
    // The opening state has the source's state only; its texts come with the first pass.
    auto const followed = [](AppState const& s) {
        return s.dataServer->state == State::FileLoaded && !s.dataServer->detailedState.IsEmpty();
    };
    AppState const* state = WaitForState(followed);
    ASSERT_NE(state, nullptr);
    std::string const notice = state->dataServer->notice.GetStdString();
    EXPECT_EQ(notice.rfind("Partial import: 50 of 100 events read - reading stopped at event 51 of 100: ", 0), 0u)
        << notice;
    EXPECT_NE(notice.find("dur"), std::string::npos) << notice;

    TearDown();
    NewStore("whole/");
    OpenLoaded(Complete(1, 0, 500));
    state = WaitForState(followed);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->dataServer->notice.IsEmpty()) << state->dataServer->notice.GetStdString();
}

// An empty trace is a valid load: its store keeps its start bounds (the largest and the
// smallest time), which must reach no arithmetic, in the timeline nor in the hot path.
TEST_F(StateControllerTest, EmptyTraceStaysOnItsOpeningWindow) {
    OpenLoaded("");
    ASSERT_EQ(source->GetState(), State::FileLoaded);
    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    AppState const* state = WaitForState([](AppState const& s) { return s.hotPath->hotPath != nullptr; });
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->timeline->fixedEnd, Time(10 * kSecond));
    EXPECT_EQ(state->timeline->span, Time(10 * kSecond));
    EXPECT_EQ(state->clockOffset, Time(0));
    EXPECT_TRUE(state->hotPath->hotPath->roots.empty());
    EXPECT_EQ(state->hotPath->hotPath->span.start, state->hotPath->hotPath->span.end);
}

TEST_F(StateControllerTest, HotPathIsComputedInItsViewAndReleasedOutsideIt) {
    OpenLoaded(Complete(1, 0, 2'000'000, "Frame") + "," + Complete(1, 100, 1'000'000, "Draw"));
    AppState const* state = WaitForState([](AppState const& s) { return s.reader.liveActivityChannels.size() == 1; });
    ASSERT_NE(state, nullptr);
    uint16_t const channel = state->reader.liveActivityChannels[0].channelID;
    controller->QueueAction(std::make_unique<AddActivityChannelMetric>(channel));
    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));

    // The first snapshot after the row was added may not carry its channel yet; the hot path
    // is computed again once one does.
    state = WaitForState([&](AppState const& s) { return s.hotPath->hotPath && s.hotPath->hotPath->GetRoot(channel); });
    ASSERT_NE(state, nullptr);
    HotPath const& hotPath = *state->hotPath->hotPath;
    ASSERT_TRUE(hotPath.GetRoot(channel));
    HotPath::Node const& root = hotPath.nodes[*hotPath.GetRoot(channel)];
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(hotPath.GetName(hotPath.nodes[root.children[0]]), "Frame");
    // The window of the whole file (2 s, within the first minute), shown whole.
    EXPECT_EQ(hotPath.span.end - hotPath.span.start, Time(2 * kSecond));
    EXPECT_EQ(state->hotPath->viewStart, Time(0));
    EXPECT_EQ(state->hotPath->viewEnd, Time(2 * kSecond));
    std::shared_ptr<HotPath const> const computed = state->hotPath->hotPath;

    // The same span and channels keep the same hot path.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(controller->GetUIMailbox().Take()->hotPath->hotPath, computed);

    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::Timeline));
    state = WaitForState([](AppState const& s) { return s.hotPath->hotPath == nullptr; });
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->hotPath->viewStart, Time(0));
    EXPECT_EQ(state->hotPath->viewEnd, Time(0));

    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    state = WaitForState([](AppState const& s) { return s.hotPath->hotPath != nullptr; });
    ASSERT_NE(state, nullptr);
    EXPECT_NE(state->hotPath->hotPath, computed);
}

// A pick in the hot path follows the tree of a new analysed span: the same point is looked up
// in it, and the lists show what lies there now, or nothing.
TEST_F(StateControllerTest, HotPathPickFollowsTheTreeOfANewSpan) {
    OpenLoaded(Complete(1, 0, 2'000'000, "Frame") + "," + Complete(1, 100, 1'000'000, "Draw") + "," +
               Complete(1, 2'500'000, 1'500'000, "Load") + "," + Complete(1, 2'500'100, 1'000'000, "Parse"));
    auto const activityHeight = static_cast<int32_t>(UITheme::Instance().PointSizeOr("activityHeight", 24));
    AppState const* state = WaitForState([](AppState const& s) { return s.reader.liveActivityChannels.size() == 1; });
    ASSERT_NE(state, nullptr);
    uint16_t const channel = state->reader.liveActivityChannels[0].channelID;
    controller->QueueAction(std::make_unique<AddActivityChannelMetric>(channel));
    controller->QueueAction(std::make_unique<AdjustTimespan>(Timespan{Time(0), Time(4 * kSecond)}));
    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    state = WaitForState([&](AppState const& s) {
        return s.hotPath->hotPath && s.hotPath->hotPath->GetRoot(channel) && !s.session->metrics->metrics.empty() &&
               s.session->metrics->metrics[0].heightPt >= 2 * activityHeight;
    });
    ASSERT_NE(state, nullptr);

    // 1. The whole file: "Frame" (2 s) first, then "Load" (1.5 s). The second level's first
    // node, 1 ms along the axis: "Draw" under "Frame".
    int32_t const rowHeight = state->session->metrics->metrics[0].heightPt;
    int32_t const secondLevel = rowHeight - activityHeight - 1;
    controller->QueueAction(std::make_unique<ActionHotPathSelect>(1'000'000, secondLevel));
    state = WaitForState([](AppState const& s) { return !s.hotPathSelection->stack.empty(); });
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->hotPathSelection->stack.size(), 2u);
    EXPECT_EQ(state->hotPathSelection->stack[0].name, "Draw");

    // 2. From 1.5 s on, "Load" (1.5 s) comes before "Frame" (0.5 s): the same point now holds
    // "Parse" under "Load".
    controller->QueueAction(std::make_unique<AdjustTimespan>(Timespan{Time(1'500'000'000), Time(4 * kSecond)}));
    state = WaitForState([&](AppState const& s) {
        return s.hotPath->hotPath && s.hotPath->hotPath->span.start == Time(1'500'000'000);
    });
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->hotPathSelection->stack.size(), 2u);
    EXPECT_EQ(state->hotPathSelection->stack[0].name, "Parse");
    EXPECT_EQ(state->hotPathSelection->stack[1].name, "Load");
    EXPECT_EQ(state->hotPathSelection->selectTime, 1'000'000);

    // 3. A span after "Parse": "Load" has no child at the point's level, and the lists empty.
    controller->QueueAction(std::make_unique<AdjustTimespan>(Timespan{Time(3'600'000'000), Time(4 * kSecond)}));
    state = WaitForState([&](AppState const& s) {
        return s.hotPath->hotPath && s.hotPath->hotPath->span.start == Time(3'600'000'000);
    });
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->hotPathSelection->stack.empty());
    EXPECT_TRUE(state->hotPathSelection->children.empty());
}

TEST_F(StateControllerTest, ChannelRowsGrowToTheirNestingDepth) {
    test::ThemeSizes const theme({{"activityHeight", 24}, {"minMetricHeight", 144}});
    std::string events;
    for (int level = 0; level < 10; ++level)
        events += (level ? "," : "") + Complete(1, level, 1000 - 2 * level);
    for (int level = 0; level < 3; ++level)
        events += "," + Complete(2, level, 1000 - 2 * level);
    OpenLoaded(events);
    AppState const* state = WaitForState([](AppState const& s) { return s.reader.liveActivityChannels.size() == 2; });
    ASSERT_NE(state, nullptr);
    uint16_t const deep = ChannelOfDepth(*state, 10);
    uint16_t const shallow = ChannelOfDepth(*state, 3);
    controller->QueueAction(std::make_unique<AddActivityChannelMetric>(deep));
    controller->QueueAction(std::make_unique<AddActivityChannelMetric>(shallow));

    state = WaitForState([](AppState const& s) {
        auto const& rows = s.session->metrics->metrics;
        return rows.size() == 2 && rows[0].heightPt != 144;
    });
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->session->metrics->metrics[0].heightPt, 241);
    EXPECT_EQ(state->session->metrics->metrics[1].heightPt, 144);
}

TEST_F(StateControllerTest, LiveSourceThatStopsFreezesTheTimelineAtItsLatestData) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket discovery(true);
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle && library.complete) << dlerror();
    ASSERT_NE(library.initialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
    uint16_t const output = library.setupTCPOutput("Controller test", true);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 5000, uint64_t(getpid()));
    ASSERT_TRUE(hello);
    uint16_t const channel = library.addChannel("Main", 0);
    source = ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port),
                                             [] { return uint64_t{1} << 40; });
    ASSERT_TRUE(source);
    StartController();
    controller->QueueAction(std::make_unique<AddActivityChannelMetric>(channel));

    // Connected: the timeline follows the data clock, measured once data with times arrived.
    // Activities that ended before the library took the connection are not replayed to it, so
    // frames go on until one has arrived.
    AppState const* state = WaitForState([&](AppState const& s) {
        library.stopActivity(library.startActivity(channel, "Frame", 0));
        return s.clockOffset != Time(0);
    });
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->dataServer->state, State::Connected);
    EXPECT_FALSE(state->timeline->fixedEnd);

    // Every record is in once the data clock stops moving.
    int64_t latest = store->maxTime.load();
    for (int quiet = 0; quiet < 50; ++quiet) {
        std::this_thread::sleep_for(2ms);
        if (store->maxTime.load() != latest) {
            latest = store->maxTime.load();
            quiet = 0;
        }
    }

    // The program ends its output: the timeline stops at the latest data and stays there.
    ASSERT_TRUE(library.stopOutput(output));
    state = WaitForState([](AppState const& s) { return s.dataServer->state == State::ApplicationUnavailable; });
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->timeline->fixedEnd);
    Time const frozen = *state->timeline->fixedEnd;
    EXPECT_GE(frozen, Time(latest));
    EXPECT_LE(frozen, Time(store->maxTime.load()));
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(controller->GetUIMailbox().Take()->timeline->fixedEnd, frozen);

    controller->Stop(Thread::kWaitForever);
    controller.reset();
    source.reset();
    library.release();
}

// What a connected source says beside its state (that the program drops records) is shown
// while the connection lasts, and follows each change; the timeline keeps following the data.
TEST_F(StateControllerTest, ConnectedSourcesDetailIsShownWhileConnected) {
    class DroppingSource final : public ProfilerDataServer {
    public:
        void SetVisibilityFilter(DataVisibilityFilter const&) override {}
        ProfilerDataReader GetDataReader() const override { return {}; }
        State GetState() const override { return State::Connected; }
        String GetDetailedServerState() const override {
            return String(("The program dropped " + std::to_string(dropped.load()) + " records.").c_str());
        }
        std::atomic<uint64_t> dropped{5};
    };
    auto dropping = std::make_unique<DroppingSource>();
    DroppingSource& shown = *dropping;
    source = std::move(dropping);
    StartController();
    for (uint64_t const count : {uint64_t{5}, uint64_t{757'700'000}}) {
        shown.dropped = count;
        std::string const text = "The program dropped " + std::to_string(count) + " records.";
        AppState const* state = WaitForState([&](AppState const& s) { return s.dataServer->detailedState.GetStdString() == text; });
        ASSERT_NE(state, nullptr) << text;
        EXPECT_EQ(state->dataServer->state, State::Connected);
        EXPECT_FALSE(state->timeline->fixedEnd);
    }
}

TEST_F(StateControllerTest, ActionsFromThreeThreadsAreAppliedOnceEachInOrder) {
    OpenLoaded("");
    constexpr int kPerThread = 500;
    std::vector<int> applied;
    std::vector<std::thread> posters;
    for (int thread = 0; thread < 3; ++thread)
        posters.emplace_back([&, thread] {
            for (int i = 0; i < kPerThread; ++i)
                controller->QueueAction(std::make_unique<RecordAction>(applied, thread * kPerThread + i));
        });
    for (std::thread& poster : posters)
        poster.join();
    WaitableEvent drained(true);
    struct Signal : Action {
        explicit Signal(WaitableEvent& done) : event(done) {}
        bool Do(AppState&) override {
            event.Trigger();
            return true;
        }
        WaitableEvent& event;
    };
    controller->QueueAction(std::make_unique<Signal>(drained));
    ASSERT_TRUE(drained.WaitForTrigger(10'000));
    controller->Stop(Thread::kWaitForever);

    ASSERT_EQ(applied.size(), size_t(3 * kPerThread));
    std::vector<int> next = {0, kPerThread, 2 * kPerThread};
    for (int value : applied) {
        int const thread = value / kPerThread;
        EXPECT_EQ(value, next[thread]) << "applied out of order or twice";
        next[thread] = value + 1;
    }
}

// Each measurement of the offset falls short of the true one by the delay since the newest
// data, the more so after a quiet spell: the offset stays that of the shortest delay.
TEST_F(StateControllerTest, ClockOffsetSurvivesAQuietSpell) {
    for (int64_t const programAhead : {10 * kSecond, -10 * kSecond}) {
        SCOPED_TRACE(programAhead);
        NewStore("Ahead " + std::to_string(programAhead) + "/");
        source = std::make_unique<ConnectedSource>();
        StartController();
        Time const ahead(programAhead);
        auto const streamFor = [&](std::chrono::milliseconds span) {
            for (auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
                ASSERT_TRUE(store->AddCounterValue(1, Time::Now() + ahead, 1.0f));
                std::this_thread::sleep_for(1ms);
            }
        };
        streamFor(300ms);
        ASSERT_NE(WaitForState([](AppState const& s) { return s.clockOffset != Time(0); }), nullptr);
        streamFor(100ms);
        std::this_thread::sleep_for(1500ms);  // the program is quiet
        Time const offset = controller->GetUIMailbox().Take()->clockOffset;
        EXPECT_LE(offset, ahead);
        EXPECT_GT(offset, ahead - Time(kSecond / 2));
        controller->Stop(Thread::kWaitForever);
        controller.reset();
        source.reset();
    }
}

// Actions are applied outside the queue's lock: a long one never holds up the threads that
// post.
TEST_F(StateControllerTest, LongActionDoesNotBlockPosters) {
    OpenLoaded("");
    WaitableEvent started(true), release(true);
    struct Blocking : Action {
        Blocking(WaitableEvent& running, WaitableEvent& go) : started(running), release(go) {}
        bool Do(AppState&) override {
            started.Trigger();
            return release.WaitForTrigger(10'000);
        }
        WaitableEvent& started;
        WaitableEvent& release;
    };
    controller->QueueAction(std::make_unique<Blocking>(started, release));
    ASSERT_TRUE(started.WaitForTrigger(10'000));

    std::vector<int> applied;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        controller->QueueAction(std::make_unique<RecordAction>(applied, 7));
        posted = true;
    });
    EXPECT_TRUE(Eventually([&] { return posted.load(); }));
    release.Trigger();
    poster.join();
    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    ASSERT_NE(WaitForState([](AppState const& s) { return s.session->activeView == ActiveView::HotPath; }), nullptr);
    controller->Stop(Thread::kWaitForever);
    EXPECT_EQ(applied, std::vector<int>{7});
}

// Each consumer finds the newest state whenever it looks, however seldom: states it never
// took are replaced (and freed) by newer ones.
TEST_F(StateControllerTest, BothMailboxesHoldTheNewestState) {
    OpenLoaded("");
    std::atomic<bool> done{false};
    std::thread render([&] {
        SizePt last;
        while (!done) {
            AppState* state = controller->GetRenderMailbox().Take();
            // The render side owns its copy and writes into it.
            state->frameInfo = FrameInfo{};
            EXPECT_GE(state->session->timelineSizePt.width, last.width);
            last = state->session->timelineSizePt;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int width = 1; width <= 50; ++width)
        controller->QueueAction(std::make_unique<SetTimelineSize>(SizePt{width, 100}));
    AppState const* state = WaitForState([](AppState const& s) { return s.session->timelineSizePt.width == 50; });
    EXPECT_NE(state, nullptr);
    done = true;
    render.join();
    controller->Stop(Thread::kWaitForever);
    EXPECT_EQ(controller->GetRenderMailbox().Take()->session->timelineSizePt.width, 50);

    StateMailbox mailbox;
    EXPECT_EQ(mailbox.Take(), nullptr);
    for (int width = 1; width <= 3; ++width) {
        auto published = std::make_unique<AppState>();
        published->clockOffset = Time(width);
        mailbox.Publish(std::move(published));
    }
    EXPECT_EQ(mailbox.Take()->clockOffset, Time(3));
    EXPECT_EQ(mailbox.Take()->clockOffset, Time(3));
}

}  // namespace
}  // namespace kesh
