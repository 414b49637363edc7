/*
 * Checks what happens when a process gets a signal: quit requests, ignored broken pipes, and
 * crashes that leave a log line and a report folder. Crashes run in the child processes of death
 * tests, which share a folder with the parent through an environment variable. The parent then
 * inspects the files the child left, and one test goes on to run the review of reports that
 * belongs to the next start.
 */
#include "viewer/ui/CrashHandler.h"
#include "viewer/ui/CrashReports.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kesh {
namespace {

std::string Text(std::vector<uint8_t> const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The log is rewritten after it was added, so the expected text proves that the content is read
// when the attachments are asked for, not when the file is added.
TEST(CrashHandlerTest, AttachmentsCarryEachFilesCurrentContentAsPlainText) {
    test::TemporaryFolder folder;
    File const log = folder.Child("log.log");
    ASSERT_TRUE(log.ReplaceContents("first\n", 6));
    CrashHandler handler;
    handler.AddAttachment(log);
    ASSERT_TRUE(log.ReplaceContents("first\nsecond\n", 13));

    std::vector<CrashHandler::Attachment> const attachments = handler.GetReportAttachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].fileName.GetStdString(), "log.log");
    EXPECT_EQ(attachments[0].contentType.GetStdString(), "text/plain");
    EXPECT_EQ(Text(attachments[0].data), "first\nsecond\n");
}

TEST(CrashHandlerTest, QuitSignalsAskForAQuitOnTheMessageThreadAndBrokenPipesAreIgnored) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        // Lives for one round only: the handler of the round before must be gone first, as a
        // second one at the same time ends the process.
        CrashHandler handler;
        int quits = 0;
        handler.onQuitRequested = [&] { ++quits; };
        raise(signalNumber);
        // The callback arrives through the message loop, so the test has to pump it before
        // counting.
        EXPECT_TRUE(test::PumpUntil([&] { return quits > 0; }));
        EXPECT_EQ(quits, 1);
    }
    CrashHandler handler;
    raise(SIGPIPE);  // would end the test program otherwise
}

TEST(CrashHandlerDeathTest, SecondHandlerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches whatever is printed, so only the death itself is checked.
    EXPECT_DEATH(
        {
            CrashHandler first;
            CrashHandler second;
        },
        "");
}

// The folder of a death test's files. The death test's child runs the test again from its
// start and ends without unwinding, so it takes the parent's folder from the environment and
// makes none of its own, which nothing would remove.
class ParentsFolder {
public:
    // In the child the variable is already set, so `own` stays empty and the destructor neither
    // unsets the variable nor removes the folder.
    ParentsFolder() {
        if (char const* inherited = std::getenv(kVariable)) {
            folder = File(inherited);
            return;
        }
        own.emplace();
        folder = own->GetFolder();
        // Must be set before the death test starts its child, which inherits the environment as it
        // is then.
        setenv(kVariable, folder.GetPath().GetCString(), 1);
    }
    // Unsetting lets the next test in this process make a fresh folder instead of taking the path
    // of a removed one. This body runs before `own` is destroyed.
    ~ParentsFolder() {
        if (own.has_value())
            unsetenv(kVariable);
    }
    ParentsFolder(ParentsFolder const&) = delete;
    ParentsFolder& operator=(ParentsFolder const&) = delete;

    File folder;

private:
    static constexpr char const* kVariable = "KESH_CRASH_TEST_FOLDER";
    std::optional<test::TemporaryFolder> own;
};

TEST(CrashHandlerDeathTest, FaultWritesItsLineToErrorAndLogThenDiesOfTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ParentsFolder const shared;
    File const log = shared.folder.GetChildFile("log.log");
    // The child finds the file its parent wrote and leaves it as it is.
    if (!log.Exists()) {
        ASSERT_TRUE(log.ReplaceContents("started\n", 8));
    }
    EXPECT_EXIT(
        {
            CrashHandler handler;
            handler.AddAttachment(log);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "Crashing due to signal 11");
    // Only the parent gets here, since the child dies inside the statement above. It reads the
    // line the child added after "started".
    std::optional<String> const text = log.ReadAsString();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->GetStdString(), "started\nCrashing due to signal 11\n");
}

// A write to a page that is no longer mapped: a real fault, which no sanitizer reports first.
void WriteToUnmappedPage() {
    long const pageSize = sysconf(_SC_PAGESIZE);
    // Mapping a page and giving it back yields an address that was valid a moment ago and now has
    // nothing behind it. The write goes through a volatile pointer so that it is really carried
    // out.
    void* page = mmap(nullptr, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, static_cast<size_t>(pageSize));
    *static_cast<int volatile*>(page) = 1;
}

// A folder that cannot be scanned counts as having no children, so a caller expecting none must
// check separately that it exists. Sorting by path makes the result comparable with a fixed list.
std::vector<File> ReportFolders(File const& reports) {
    std::vector<File> folders = reports.ScanForChildren(String(), false).value_or(std::vector<File>());
    std::sort(folders.begin(), folders.end(),
              [](File const& left, File const& right) { return left.GetPath() < right.GetPath(); });
    return folders;
}

// "<UTC time>-<pid>" of a report made at `time`.
std::string ReportName(std::time_t time, long pid) {
    // Time 0 and pid 42 give "19700101T000000Z-42".
    std::tm fields{};
    gmtime_r(&time, &fields);
    char name[64];
    std::strftime(name, sizeof(name), "%Y%m%dT%H%M%SZ", &fields);
    return std::string(name) + "-" + std::to_string(pid);
}

TEST(CrashHandlerDeathTest, FaultLeavesOneWholeReportThatTheNextStartNamesOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ParentsFolder const shared;
    File const folder = shared.folder;
    File const log = folder.GetChildFile("log.log");
    File const reports = folder.GetChildFile("CrashReports/");
    if (!log.Exists()) {
        ASSERT_TRUE(log.ReplaceContents("started\n", 8));
    }
    EXPECT_EXIT(
        {
            CrashHandler handler;
            handler.AddAttachment(log);
            handler.WriteReportsTo(reports, "2.0.0");
            WriteToUnmappedPage();
        },
        testing::KilledBySignal(SIGSEGV), "Crashing due to signal 11");

    // 1. One report, complete: no hidden folder is left.
    std::vector<File> const made = ReportFolders(reports);
    ASSERT_EQ(made.size(), 1u);
    File const report = made[0];
    std::optional<CrashReports::NameParts> const name = CrashReports::ParseReportName(report.GetFolderName());
    ASSERT_TRUE(name.has_value()) << report.GetPath().GetStdString();
    std::string const text = report.GetChildFile("report.txt").ReadAsString().value_or(String()).GetStdString();
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(text.rfind("version: 2.0.0\nsignal: 11 SIGSEGV\ncode: 1\naddress: 0x", 0), 0u) << text;
    // On Linux the main thread's ID equals the process ID, and the fault happens on that thread,
    // so the pid in the folder name must turn up here.
    EXPECT_NE(text.find("\nthread: " + std::to_string(name->pid) + " "), std::string::npos) << text;
    EXPECT_NE(text.find("\nframe: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\nattachment: log.log text/plain\n"), std::string::npos) << text;
    // The log as it was at the crash, with the crash line.
    EXPECT_EQ(report.GetChildFile("attachments/log.log").ReadAsString()->GetStdString(),
              "started\nCrashing due to signal 11\n");
    // " r-xp " is the permission column of an executable mapping, which the symbolizer needs to
    // place code addresses.
    EXPECT_NE(report.GetChildFile("maps.txt").ReadAsString()->GetStdString().find(" r-xp "), std::string::npos);

    // 2. The next start: expired reports and the hidden folders of ended writers go; a report
    // being written and other names stay.
    std::time_t const now = std::time(nullptr);
    // 10801 seconds is three hours and one second, old enough for the review to remove it.
    File const expired = reports.GetChildFile(String(ReportName(now - 10801, 1) + "/"));
    // No Linux process can have a pid this large, so its writer counts as ended. The next folder
    // carries this test's own pid, whose process is still running.
    File const abandoned = reports.GetChildFile(String(".partial-" + ReportName(now, 2147483000) + "/"));
    File const beingWritten = reports.GetChildFile(String(".partial-" + ReportName(now, getpid()) + "/"));
    File const unrelated = reports.GetChildFile("notes/");
    for (File const& other : {expired, abandoned, beingWritten, unrelated})
        ASSERT_TRUE(other.GetChildFile("report.txt").ReplaceContents("frame: 0x1\n", 11));
    std::vector<std::vector<uint64_t>> asked;
    // Stands in for real symbol lookup: it records the addresses asked for and returns one name
    // for each, so the backtrace text is predictable.
    CrashReports::Symbolizer const symbolizer = [&](String const& maps, std::vector<uint64_t> const& addresses) {
        EXPECT_NE(maps.GetStdString().find(" r-xp "), std::string::npos);
        asked.push_back(addresses);
        return std::vector<String>(addresses.size(), String("Function (module)"));
    };
    test::LogCapture capture;
    EXPECT_EQ(CrashReports::ReviewAtStart(reports, symbolizer, now), std::vector<File>{report});
    EXPECT_EQ(capture.texts,
              std::vector<std::string>{"A crash report of the last run is kept in '" + report.GetPath().GetStdString() + "'."});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].empty());
    std::string const backtrace = report.GetChildFile("backtrace.txt").ReadAsString().value_or(String()).GetStdString();
    EXPECT_EQ(backtrace.rfind("#0 0x", 0), 0u) << backtrace;
    EXPECT_NE(backtrace.find(" Function (module)\n#1 0x"), std::string::npos) << backtrace;
    // In path order '.' comes before digits and digits before letters, hence the partial folder,
    // the report, then "notes/".
    EXPECT_EQ(ReportFolders(reports), (std::vector<File>{beingWritten, report, unrelated}));

    // 3. A start after that names it no more.
    capture.texts.clear();
    // The same symbolizer is passed again, so the unchanged count of `asked` shows that the kept
    // report was not looked up a second time.
    EXPECT_TRUE(CrashReports::ReviewAtStart(reports, symbolizer, now).empty());
    EXPECT_TRUE(capture.texts.empty());
    EXPECT_EQ(asked.size(), 1u);
}

TEST(CrashHandlerDeathTest, SignalsWithoutAReportAbortAndAFailedReportLeavesNothingYetEndsWithTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ParentsFolder const shared;
    File const folder = shared.folder;
    File const reports = folder.GetChildFile("CrashReports/");
    // A file where the reports' parent folder should be, and a folder as an attachment, which
    // fails midway through the report as a full disk would.
    File const blocked = folder.GetChildFile("blocked");
    File const unreadable = folder.GetChildFile("unreadable/");
    // Made once by the parent. The child of each of the six cases runs the test from its start and
    // finds both in place.
    if (!blocked.Exists()) {
        ASSERT_TRUE(blocked.ReplaceContents("x", 1));
        ASSERT_TRUE(unreadable.Create());
    }
    struct Case {
        int raised;
        File reportsFolder;
        File attachment;
        int endedBy;
        char const* line;
    };
    // The first three signals end in SIGABRT though their reports folder is usable. The other
    // three fail to write a report, yet the process must still die of the signal raised. The
    // numbers in the lines are those of Linux on common processors.
    Case const cases[] = {
        {SIGUSR1, reports, File(), SIGABRT, "Crashing due to signal 10"},
        {SIGALRM, reports, File(), SIGABRT, "Crashing due to signal 14"},
        {SIGXCPU, reports, File(), SIGABRT, "Crashing due to signal 24"},
        {SIGBUS, blocked.GetChildFile("CrashReports/"), File(), SIGBUS, "Crashing due to signal 7"},
        {SIGTRAP, blocked.GetChildFile("CrashReports/"), File(), SIGTRAP, "Crashing due to signal 5"},
        {SIGFPE, reports, unreadable, SIGFPE, "Crashing due to signal 8"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.raised);
        EXPECT_EXIT(
            {
                CrashHandler handler;
                if (!c.attachment.IsEmpty())
                    handler.AddAttachment(c.attachment);
                handler.WriteReportsTo(c.reportsFolder, "2.0.0");
                raise(c.raised);
            },
            testing::KilledBySignal(c.endedBy), c.line);
    }
    // The failed report got as far as the reports' folder, but nothing is left in it.
    EXPECT_TRUE(reports.Exists());
    // Covers the aborting signals too, as they were given this same folder.
    EXPECT_TRUE(ReportFolders(reports).empty());
    EXPECT_EQ(blocked.ReadAsString()->GetStdString(), "x");
}

}  // namespace
}  // namespace kesh
