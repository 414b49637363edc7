#include "viewer/app/RESTServer.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kesh {
namespace {

// The page as headless Chromium leaves it after running its script for `budgetMilliseconds`
// of the browser's virtual time.
std::string DumpPage(std::string const& address, int budgetMilliseconds) {
    std::filesystem::path const profile =
        std::filesystem::temp_directory_path() / ("sampler-chromium-" + std::to_string(getpid()));
    std::string const command =
        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --window-size=640,360 "
        "--user-data-dir=" +
        profile.string() + " --virtual-time-budget=" + std::to_string(budgetMilliseconds) + " --dump-dom '" +
        address + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string dom;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        dom.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(profile);
    return dom;
}

size_t CountCalls(std::vector<test::FakeSamplingServer::Call> const& calls, std::string_view operation) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](auto const& call) { return call.operation == operation; }));
}

// Headless Chromium loads the page from the server, runs its script and prints the page as
// it then is: the fake's processes are listed.
TEST(SamplerPageTest, ChromiumListsTheProcessesOfTheSamplingServer) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"first-sampled-program","cpu":12.5},)"
                         R"({"pid":202,"inapt":true,"name":"second-sampled-program","cpu":0}])";
    sampling.stats = R"({"active":true,"uptime":3,"numSamples":2500,"numThreads":200,"sampleRateHz":1000,)"
                     R"("achievedRateHz":812,"sampledBy":"perfEvents","numThreadsByEvents":128,)"
                     R"("numThreadsByStops":72,"stopsCause":"descriptor limit","numStops":1843,"numThreadsAwaitingStop":3,)"
                     R"json("paused":"Process is traced by another program: 'gdb' (TracerPid 303)"})json";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);

    std::string const dom = DumpPage(server->GetPageAddress().GetStdString(), 5000);
    EXPECT_NE(dom.find("Vespane 2.0.0 Sampler"), std::string::npos) << dom;
    EXPECT_NE(dom.find("first-sampled-program"), std::string::npos) << dom;
    EXPECT_NE(dom.find("second-sampled-program"), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-pid=\"202\""), std::string::npos) << dom;
    // The running session's rate, beside the rate asked for: the machine can't keep up.
    EXPECT_NE(dom.find("<dd>812 of 1000</dd>"), std::string::npos) << dom;
    // How the session takes its stacks, the threads it must stop all the same, and how often
    // it stopped threads: they don't run on.
    EXPECT_NE(dom.find("<dd>the kernel's perf events; 72 of 200 threads by stopping (descriptor limit); threads "
                       "stopped 1843 times</dd>"),
              std::string::npos)
        << dom;
    // Threads the passes couldn't stop in time: they have no stack until a later pass.
    EXPECT_NE(dom.find("<dt>Awaiting a stop</dt><dd>3 of 200 threads, left to a later pass</dd>"),
              std::string::npos)
        << dom;
    // Why it waits.
    EXPECT_NE(dom.find("<dt>Paused</dt><dd>Process is traced by another program: 'gdb' (TracerPid 303)</dd>"),
              std::string::npos)
        << dom;

    // Without the key the page gets the names of nothing.
    std::string const address = server->GetPageAddress().GetStdString();
    std::string const keyless = DumpPage(address.substr(0, address.find('#')), 3000);
    EXPECT_EQ(keyless.find("first-sampled-program"), std::string::npos) << keyless;
    EXPECT_NE(keyless.find("403"), std::string::npos) << keyless;
}

// The page as Chromium leaves it after `driverPage`, served beside the sampler page with the
// server's key in its address, has run for `budgetMilliseconds`.
std::string DumpDriverPage(RESTServer const& server, char const* driverPage, int budgetMilliseconds) {
    File const gui = File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("GUI/");
    // Named for this process: the cases run at once in processes of their own, all serving from this folder.
    std::string const name = "page-driver-test-" + std::to_string(getpid()) + ".html";
    std::filesystem::path const driver = std::filesystem::path(gui.GetSTDPath()) / name;
    std::ofstream(driver) << driverPage;
    std::string address = server.GetPageAddress().GetStdString();
    address.replace(address.find("index.html"), 10, name);
    std::string const dom = DumpPage(address, budgetMilliseconds);
    std::filesystem::remove(driver);
    return dom;
}

// A page of the test, served beside the sampler page, drives it in a frame as a user would
// and writes what it saw into its own text, which Chromium prints.
constexpr char const* kDriverPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="result">started</pre>
<iframe id="page" style="width:640px;height:360px;border:0"></iframe>
<script>
const lines = [];
function note(text) { lines.push(text); document.getElementById('result').textContent = lines.join('\n'); }
function wait(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function until(check, ms) {
  for (let t = 0; t < ms; t += 50) { if (check()) return true; await wait(50); }
  return false;
}
const frame = document.getElementById('page');
frame.onload = async () => {
  const doc = frame.contentDocument;
  const row = (pid) => doc.querySelector('#processes tr[data-pid="' + pid + '"]');
  const cpuOf = (pid) => row(pid) ? row(pid).querySelector('.cpu').textContent : 'none';
  await until(() => row(101), 3000);
  note('first view cpu=' + cpuOf(101));
  await until(() => cpuOf(101) !== '…', 3000);
  note('measured cpu=' + cpuOf(101));

  row(101).click();
  await until(() => doc.querySelector('#threads input[data-tid="7"]'), 3000);
  doc.querySelector('#threads input[data-tid="7"]').click();
  const filter = doc.getElementById('filter');
  filter.value = 'target';
  filter.dispatchEvent(new Event('input'));
  const threadCPU = () => doc.querySelector('#threads input[data-tid="8"]').closest('tr').querySelector('.cpu').textContent;
  await until(() => threadCPU() !== '…', 3000);
  note('thread cpu=' + threadCPU());
  await wait(4500);
  note('after refresh selected=' + (row(101) && row(101).classList.contains('selected') ? 'yes' : 'no'));
  note('after refresh ticked7=' + doc.querySelector('#threads input[data-tid="7"]').checked +
       ' ticked8=' + doc.querySelector('#threads input[data-tid="8"]').checked);
  note('after refresh rows=' + doc.querySelectorAll('#processes tbody tr').length);

  const button = doc.getElementById('start').getBoundingClientRect();
  const view = frame.contentWindow.innerHeight;
  note('start in view=' + (button.bottom <= view && button.top >= 0) + ' page scrolls=' +
       (doc.scrollingElement.scrollHeight > view));
  note('done');
};
frame.src = 'index.html' + location.hash;
</script></body></html>
)";

// CPU use shown as percent of one core, measured before it is shown; the lists refresh and
// keep the chosen process, the ticked threads and the filter; the controls stay in view
// however long the lists are.
TEST(SamplerPageTest, ListsShowPercentOfACoreRefreshAndKeepTheControlsInView) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    unsigned const hardwareThreads = std::max(1u, std::thread::hardware_concurrency());
    char whole[64];
    std::snprintf(whole, sizeof(whole), "%.9g", 1.0 / hardwareThreads);
    test::FakeSamplingServer sampling;
    // One process using a whole core, first by its use, among 300 idle ones.
    sampling.processes = std::string(R"([{"pid":101,"inapt":false,"name":"target","cpu":)") + whole + "}";
    for (int pid = 1000; pid < 1300; ++pid)
        sampling.processes += R"(,{"pid":)" + std::to_string(pid) + R"(,"inapt":false,"name":"idle","cpu":0})";
    sampling.processes += "]";
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0.25,"location":"main"})";
    for (int tid = 8; tid < 208; ++tid)
        sampling.threads += R"(,{"tid":)" + std::to_string(tid) + R"(,"name":"worker","cpu":0.5,"location":"run"})";
    sampling.threads += "]";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);

    std::string const dom = DumpDriverPage(*server, kDriverPage, 20000);

    EXPECT_NE(dom.find("first view cpu=…"), std::string::npos) << dom;
    EXPECT_NE(dom.find("measured cpu=100.0 %"), std::string::npos) << dom;
    EXPECT_NE(dom.find("thread cpu=50.0 %"), std::string::npos) << dom;
    EXPECT_NE(dom.find("after refresh selected=yes"), std::string::npos) << dom;
    EXPECT_NE(dom.find("after refresh ticked7=false ticked8=true"), std::string::npos) << dom;
    EXPECT_NE(dom.find("after refresh rows=1"), std::string::npos) << dom;
    EXPECT_NE(dom.find("start in view=true page scrolls=false"), std::string::npos) << dom;
    EXPECT_NE(dom.find("done"), std::string::npos) << dom;
    // The first view, its measurement, and at least two refreshes.
    std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
    EXPECT_GE(CountCalls(calls, "GetProcesses"), 4u);
    EXPECT_GE(CountCalls(calls, "GetThreads"), 3u);
}

// Drives the page's process list with the pointer: held over the list through refreshes that
// change the order of the processes' CPU use, then pressing a row, leaving, and filtering
// the chosen process out of view.
constexpr char const* kPointerDriverPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="result">started</pre>
<iframe id="page" style="width:640px;height:360px;border:0"></iframe>
<script>
const lines = [];
function note(text) { lines.push(text); document.getElementById('result').textContent = lines.join('\n'); }
function wait(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function until(check, ms) {
  for (let t = 0; t < ms; t += 50) { if (check()) return true; await wait(50); }
  return false;
}
const frame = document.getElementById('page');
frame.onload = async () => {
  const doc = frame.contentDocument;
  const win = frame.contentWindow;
  const order = () => [...doc.querySelectorAll('#processes tbody tr')].map((row) => row.dataset.pid).join(',');
  const list = doc.getElementById('processes').closest('.list');
  const mouse = (target, type) => target.dispatchEvent(new win.MouseEvent(type, { bubbles: type === 'mousedown', button: 0 }));
  await until(() => doc.querySelectorAll('#processes tbody tr').length === 3, 3000);

  mouse(list, 'mouseenter');
  const held = order();
  const seen = new Set([held]);
  for (let i = 0; i < 12; ++i) { await wait(400); seen.add(order()); }
  note('orders while over the list=' + seen.size);

  const pressed = doc.querySelector('#processes tbody tr');
  const pressedPid = pressed.dataset.pid;
  mouse(pressed, 'mousedown');
  await wait(2500);
  note('chosen is pressed=' + (doc.querySelector('#processes tr.selected') !== null &&
                               doc.querySelector('#processes tr.selected').dataset.pid === pressedPid));

  mouse(list, 'mouseleave');
  const sorted = () => {
    const cpus = [...doc.querySelectorAll('#processes tbody tr .cpu')].map((cell) => parseFloat(cell.textContent));
    return cpus.every((cpu, i) => i === 0 || cpus[i - 1] >= cpu);
  };
  note('sorted after leaving=' + sorted());

  if (!doc.querySelector('#processes tr[data-pid="303"]').classList.contains('selected'))
    doc.querySelector('#processes tr[data-pid="303"]').click();
  await until(() => doc.querySelector('#threads input[data-tid="7"]'), 3000);
  note('start before filtering enabled=' + !doc.getElementById('start').disabled);
  const filter = doc.getElementById('filter');
  filter.value = 'no-such-process';
  filter.dispatchEvent(new win.Event('input'));
  note('start after filtering enabled=' + !doc.getElementById('start').disabled);
  filter.value = '';
  filter.dispatchEvent(new win.Event('input'));
  note('chosen after clearing the filter=' + (doc.querySelector('#processes tr.selected') !== null));
  doc.getElementById('start').click();
  await wait(500);
  note('done');
};
frame.src = 'index.html' + location.hash;
</script></body></html>
)";

// While the pointer is over the process list, refreshes keep its order, so that a press picks
// the row aimed at; the list is sorted again when the pointer leaves. Filtering the chosen
// process out of view takes away what Start would act on.
TEST(SamplerPageTest, TheListHoldsStillUnderThePointerAndStartActsOnlyOnAShownProcess) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    // Each refresh swaps the two busiest processes.
    sampling.processesInTurn = {
        R"([{"pid":101,"inapt":false,"name":"first","cpu":0.5},{"pid":202,"inapt":false,"name":"second","cpu":0.25},)"
        R"({"pid":303,"inapt":false,"name":"third","cpu":0}])",
        R"([{"pid":101,"inapt":false,"name":"first","cpu":0.25},{"pid":202,"inapt":false,"name":"second","cpu":0.5},)"
        R"({"pid":303,"inapt":false,"name":"third","cpu":0}])",
    };
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0.25,"location":"main"}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);

    std::string const dom = DumpDriverPage(*server, kPointerDriverPage, 20000);
    EXPECT_NE(dom.find("orders while over the list=1"), std::string::npos) << dom;
    EXPECT_NE(dom.find("chosen is pressed=true"), std::string::npos) << dom;
    EXPECT_NE(dom.find("sorted after leaving=true"), std::string::npos) << dom;
    EXPECT_NE(dom.find("start before filtering enabled=true"), std::string::npos) << dom;
    EXPECT_NE(dom.find("start after filtering enabled=false"), std::string::npos) << dom;
    EXPECT_NE(dom.find("chosen after clearing the filter=false"), std::string::npos) << dom;
    EXPECT_NE(dom.find("done"), std::string::npos) << dom;
    // Start, clicked with nothing chosen, started nothing.
    EXPECT_EQ(CountCalls(sampling.TakeCalls(), "PostSession"), 0u);
}

// Starts a session of a process with every thread ticked, then with one unticked, then with
// none, noting what the page says each time.
constexpr char const* kScopeDriverPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="result">started</pre>
<iframe id="page" style="width:640px;height:360px;border:0"></iframe>
<script>
const lines = [];
function note(text) { lines.push(text); document.getElementById('result').textContent = lines.join('\n'); }
function wait(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function until(check, ms) {
  for (let t = 0; t < ms; t += 50) { if (check()) return true; await wait(50); }
  return false;
}
const frame = document.getElementById('page');
frame.onload = async () => {
  const doc = frame.contentDocument;
  const start = doc.getElementById('start');
  await until(() => doc.querySelector('#processes tr[data-pid="101"]'), 3000);
  doc.querySelector('#processes tr[data-pid="101"]').click();
  await until(() => doc.querySelector('#threads input[data-tid="8"]'), 3000);
  note('all: ' + doc.getElementById('scope').textContent);
  start.click();
  await wait(300);
  doc.querySelector('#threads input[data-tid="7"]').click();
  note('some: ' + doc.getElementById('scope').textContent);
  start.click();
  await wait(300);
  doc.querySelector('#threads input[data-tid="8"]').click();
  note('none: ' + doc.getElementById('scope').textContent + ' start enabled=' + !start.disabled);
  note('done');
};
frame.src = 'index.html' + location.hash;
</script></body></html>
)";

// With every thread ticked the page asks for the whole process, whose threads started later
// are sampled too; with some, it asks for those and says that only they are sampled; with
// none, it starts nothing. It says that child processes are not sampled.
TEST(SamplerPageTest, EveryThreadTickedAsksForTheWholeProcessAndAChoiceSaysWhatIsLeftOut) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::FakeSamplingServer sampling;
    sampling.processes = R"([{"pid":101,"inapt":false,"name":"target","cpu":0}])";
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0,"location":"main"},)"
                       R"({"tid":8,"name":"worker","cpu":0,"location":"run"}])";
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);

    std::string const dom = DumpDriverPage(*server, kScopeDriverPage, 10000);
    EXPECT_NE(dom.find("all: Every thread is sampled, also those started later. Child processes are not sampled."),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("some: Only the 1 ticked threads are sampled; threads started later are not. Child processes "
                       "are not sampled."),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("none: No thread is ticked. Child processes are not sampled. start enabled=false"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("done"), std::string::npos) << dom;
    std::vector<std::string> requests;
    for (test::FakeSamplingServer::Call const& call : sampling.TakeCalls()) {
        if (call.operation == "PostSession")
            requests.push_back(call.request);
    }
    EXPECT_EQ(requests, (std::vector<std::string>{
                            R"({"pid":101,"threadIDs":[],"foldRecursions":false,"sampleRateHz":1000})",
                            R"({"pid":101,"threadIDs":[8],"foldRecursions":false,"sampleRateHz":1000})"}));
}

}  // namespace
}  // namespace kesh
