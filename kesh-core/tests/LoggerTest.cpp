/*
 * Checks the text that log calls finally produce, from the prefix of a line to the bytes in the
 * log file. Most tests attach a LogCapture to the process-wide logger, print through Logger,
 * ScopedLog or the library hook, and compare the collected lines, prefixes or texts. The enabled
 * mask and the list of writers are shared by the whole process, so each test must put them back;
 * the indentation depth belongs to the calling thread. The last tests leave the capture out and
 * drive the plain text writer with a failing stream, then the console and a real file side by
 * side.
 */
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/Logging/LogFunctionID.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Logging/TextWriterCommandLine.h"
#include "kesh-core/Logging/TextWriterPlainTextFile.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace kesh {
namespace {

using ::testing::ElementsAre;

// Gives the number of the thread that calls it, so a pattern built from it fits only lines printed
// by that same thread.
std::string ThreadNumber() {
    return std::to_string(ThreadID::GetCurrentThreadID().GetNumber());
}

// The whole line: time, thread, tag, indentation and text.
std::string LinePattern(std::string const& tagAndIndentedText) {
    // The argument is inserted as a regular expression, so callers must escape dots and
    // parentheses that are meant literally.
    return "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z \\[tid=" + ThreadNumber() + "\\] " +
        tagAndIndentedText;
}

// regex_match must cover the whole line, so an extra blank of indentation or trailing text makes
// the comparison fail.
bool Matches(std::string const& line, std::string const& pattern) {
    return std::regex_match(line, std::regex(pattern));
}

TEST(LoggerTest, LineFormatTagsAndColors) {
    // Mask 15 lets Debug lines through as well; the capture's default of 7 holds them back, which
    // other tests use to open scopes that print nothing.
    test::LogCapture log(15);
    Logger& logger = Logger::Instance();
    logger.Print(LogLevel::Info, "info");
    logger.Print(LogLevel::Warning, "warn");
    logger.Print(LogLevel::Error, "error");
    logger.Print(LogLevel::Debug, "debug");
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_TRUE(Matches(log.lines[0], LinePattern("INFO: info"))) << log.lines[0];
    EXPECT_TRUE(Matches(log.lines[1], LinePattern("WARN: warn"))) << log.lines[1];
    EXPECT_TRUE(Matches(log.lines[2], LinePattern("ERRR: error"))) << log.lines[2];
    EXPECT_TRUE(Matches(log.lines[3], LinePattern("DBUG: debug"))) << log.lines[3];
    using enum TextWriterColor;
    // Two colours arrive per line: the one for its level, then Plain again. The warning gives
    // Yellow, Plain and the error Red, Plain, so four lines make eight entries.
    EXPECT_THAT(log.colors, ElementsAre(Plain, Plain, Yellow, Plain, Red, Plain, Plain, Plain));

    // The message's time is when it was made, not when it was printed.
    LogMessage old(DateTime(), LogLevel::Info, "old");
    logger.Print(old);
    EXPECT_EQ(log.lines.back(), "0000-01-01T00:00:00.000Z [tid=" + ThreadNumber() + "] INFO: old");
}

TEST(LoggerTest, MessageArgumentsAreWrittenBackToBack) {
    test::LogCapture log;
    Logger::Instance().Print(LogLevel::Info, "f=", 1.5f, " d=", 2.0, " b=", true, false, " u=", uint32_t{7},
        uint64_t{18446744073709551615u}, " s=", String("text"), std::string(" std"), " file=", File("/a/b.txt"));
    // No separator is added between arguments: 7 followed by the largest 64-bit value reads
    // 718446744073709551615. Floating-point values get five decimals and booleans are written as
    // words.
    EXPECT_THAT(log.texts, ElementsAre("f=1.50000 d=2.00000 b=truefalse u=718446744073709551615 s=text std file=/a/b.txt"));
}

TEST(LoggerTest, DisabledLevelsAreSkipped) {
    test::LogCapture log(0);
    Logger& logger = Logger::Instance();
    logger.Print(LogLevel::Error, "nothing");
    {
        // Before the mask is set nothing is printed, yet the depth still rises.
        ScopedLog scope(logger, LogLevel::Info, "hidden");
        logger.SetEnabledMask(static_cast<uint8_t>(LogLevel::Warning));
        logger.Print(LogLevel::Warning, "inside");
        logger.Print(LogLevel::Info, "skipped");
    }
    logger.Print(LogLevel::Warning, "outside");
    EXPECT_THAT(log.texts, ElementsAre("inside", "outside"));
    // One blank after the colon belongs to the tag and two come from the hidden scope's depth.
    // After the scope has closed only the tag's blank is left.
    EXPECT_TRUE(log.prefixes[0].ends_with("WARN:   "));
    EXPECT_TRUE(log.prefixes[1].ends_with("WARN: "));
}

TEST(LoggerTest, ScopedLogIndentsTwoBlanksPerLevel) {
    test::LogCapture log;
    Logger& logger = Logger::Instance();
    {
        ScopedLog outer(logger, LogLevel::Info, "outer");
        ScopedLog middle(logger, LogLevel::Info, "middle");
        {
            ScopedLog inner(logger, LogLevel::Info, "inner");
            logger.Print(LogLevel::Info, "three deep");
            // Close lowers the depth once; the destructor then does nothing more.
            inner.Close(LogLevel::Info, "inner done");
            // The second Close still prints its text, at the same four blanks as the first,
            // because the depth has already been lowered. If it or the destructor lowered it
            // again, "two deep" below would lose its indentation.
            inner.Close(LogLevel::Info, "closed again");
        }
        logger.Print(LogLevel::Info, "two deep");
    }
    // Debug is off under mask 7, so these twelve scopes print nothing yet each raises the depth by
    // one: 12 times two blanks gives the 24 expected below.
    std::vector<std::unique_ptr<ScopedLog>> scopes;
    for (int i = 0; i < 12; ++i)
        scopes.push_back(std::make_unique<ScopedLog>(logger, LogLevel::Debug, "hidden"));
    logger.Print(LogLevel::Info, "twelve deep");
    // Destroying the scopes must bring the depth back to zero, or "back" and the lines of later
    // tests on this thread would stay indented.
    scopes.clear();
    logger.Print(LogLevel::Info, "back");

    std::string const tag = "INFO: ";
    std::vector<std::string> const expected = {
        tag + "outer",
        tag + "  middle",
        tag + "    inner",
        tag + "      three deep",
        tag + "    inner done",
        tag + "    closed again",
        tag + "    two deep",
        tag + std::string(24, ' ') + "twelve deep",
        tag + "back",
    };
    // Stops the test on a wrong count, since the loop below indexes the captured lines by the
    // expected ones.
    ASSERT_EQ(log.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(Matches(log.lines[i], LinePattern(expected[i]))) << log.lines[i];
}

// A swapchain re-creation attempt logs into a silent logger of its own; its scope still
// indents the thread's lines in the process-wide log until the attempt prints its outcome.
TEST(LoggerTest, SilentLoggerWritesNothingAndItsScopeStillIndents) {
    // Every mask bit is set here, so a line missing from the capture cannot be put down to a
    // disabled level.
    test::LogCapture log(0xFF);
    Logger silent;
    for (LogLevel level : {LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Debug})
        EXPECT_FALSE(silent.IsEnabled(level));
    {
        ScopedLog attempt(silent, LogLevel::Info, "Recreating swapchain");
        silent.Print(LogLevel::Error, "never written");
        Logger::Instance().Print(LogLevel::Info, "inside");
        // Print on a scope closes it with a message built from the parts. The silent logger drops
        // the text but the depth still falls, so "after" has no indentation while "inside" had two
        // blanks.
        attempt.Print(LogLevel::Warning, "failed ", 3, " times on '", String("lavapipe"), "'");
        Logger::Instance().Print(LogLevel::Info, "after");
    }
    ScopedLog visible(Logger::Instance(), LogLevel::Info, "open");
    visible.Print(LogLevel::Warning, "closed with ", 2u, " parts");
    EXPECT_THAT(log.texts, ElementsAre("inside", "after", "open", "closed with 2 parts"));
    EXPECT_TRUE(log.prefixes[0].ends_with("INFO:   "));
    EXPECT_TRUE(log.prefixes[1].ends_with("INFO: "));
    // The closing line stands at the depth the scope was opened at, so its prefix ends right after
    // the tag.
    EXPECT_TRUE(log.prefixes[3].ends_with("WARN: "));
}

// The hook turns severity 1 into a warning and 2 into an error on the process-wide logger.
// Severities 0 and 3 leave no line here, and a null text becomes an empty error line.
TEST(LoggerTest, LibraryMessagesThroughTheHook) {
    test::LogCapture log;
    Logger::VELogHook(0, "VeApi: information");
    Logger::VELogHook(1, "VeApi: a warning");
    Logger::VELogHook(2, "VeApi: an error");
    Logger::VELogHook(3, "VeApi: unknown");
    Logger::VELogHook(2, nullptr);
    EXPECT_THAT(log.texts, ElementsAre("VeApi: a warning", "VeApi: an error", ""));
    EXPECT_TRUE(log.prefixes[0].ends_with("WARN: "));
    EXPECT_TRUE(log.prefixes[1].ends_with("ERRR: "));

    Logger::Instance().SetEnabledMask(static_cast<uint8_t>(LogLevel::Error));
    Logger::VELogHook(1, "VeApi: warnings are off");
    // Three texts came from the calls above, so an unchanged count shows that the hook obeys the
    // enabled mask.
    EXPECT_EQ(log.texts.size(), 3u);
}

// What follows the last slash is kept as the name, so a path ending in a slash gives an empty
// name, as a null or empty path does. The line number is printed as given, even when negative.
TEST(LoggerTest, LogFunctionIDNamesTheSourceFile) {
    struct Case { char const* path; int line; char const* text; };
    Case const cases[] = {
        {"/src/kesh-core/IO/File.cpp", 42, "File.cpp(Ln.42): "},
        {"File.cpp", 7, "File.cpp(Ln.7): "},
        {nullptr, 3, "(Ln.3): "},
        {"/src/folder/", 1, "(Ln.1): "},
        {"", -5, "(Ln.-5): "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogFunctionID(c.path, c.line).ToString(), c.text);
    }
    // KESH_LOCATION takes the number of the line it stands on, so the statement using it must
    // directly follow this one.
    int const line = __LINE__ + 1;
    EXPECT_EQ(KESH_LOCATION.ToString(), "LoggerTest.cpp(Ln." + std::to_string(line) + "): ");
}

TEST(LoggerTest, WritersInTheOrderAdded) {
    // The captures are destroyed in reverse order, so the mask that was enabled before either of
    // them is the last one restored.
    test::LogCapture first;
    test::LogCapture second;
    Logger& logger = Logger::Instance();
    // A writer may be registered twice and then gets each line twice. Each removal takes away one
    // entry, so `first` receives "a" twice, "b" once and "c" not at all.
    logger.AddTextWriter(first);
    logger.Print(LogLevel::Info, "a");
    logger.RemoveTextWriter(first);
    logger.Print(LogLevel::Info, "b");
    logger.RemoveTextWriter(first);
    logger.Print(LogLevel::Info, "c");
    EXPECT_THAT(first.texts, ElementsAre("a", "a", "b"));
    EXPECT_THAT(second.texts, ElementsAre("a", "b", "c"));
    logger.AddTextWriter(first);  // its destructor removes this entry
}

TEST(LoggerTest, EachThreadShowsItsOwnNumberAndDepth) {
    test::LogCapture log;
    Logger& logger = Logger::Instance();
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing is moved; the values are read only after the joins.
    std::vector<std::string> threadNumbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            threadNumbers[t] = ThreadNumber();
            std::vector<std::unique_ptr<ScopedLog>> scopes;
            // Thread t opens t silent scopes, so thread 3 must show six blanks however many scopes
            // the others hold.
            for (int depth = 0; depth < t; ++depth)
                scopes.push_back(std::make_unique<ScopedLog>(logger, LogLevel::Debug, "hidden"));
            for (int i = 0; i < kLines; ++i)
                logger.Print(LogLevel::Info, "thread ", uint32_t(t), " line ", uint32_t(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // The capture joins prefix and text in one shared string without a lock, so 4 times 50 intact
    // lines depend on the logger handing over one message at a time.
    ASSERT_EQ(log.lines.size(), size_t{kThreads * kLines});
    std::vector<int> nextLine(kThreads, 0);
    for (std::string const& line : log.lines) {
        std::smatch match;
        // The groups are the thread's number, the indentation after the tag's own blank, the
        // thread's index and the line's index. The thread index is matched as one digit, which
        // limits kThreads to ten.
        ASSERT_TRUE(std::regex_match(line, match, std::regex(".*\\[tid=([0-9]+)\\] INFO: ( *)thread ([0-9]) line ([0-9]+)")))
            << line;
        int const t = std::stoi(match[3]);
        EXPECT_EQ(match[1], threadNumbers[t]);
        EXPECT_EQ(match[2].length(), size_t(2 * t));
        // Lines of different threads may mix freely; only the order within each thread is checked,
        // with one counter per thread.
        EXPECT_EQ(std::stoi(match[4]), nextLine[t]++);  // a thread's lines keep their order
    }
}

// An output stream that refuses its first writes, then keeps what it is given.
class RefusingStream : public OutputStreamMemory {
public:
    explicit RefusingStream(int refusals) : remainingRefusals(refusals) {}
    uint64_t WriteBytes(void const* data, uint64_t size) override {
        // Each refused call uses up one refusal whatever its size, and returning 0 tells the
        // caller that no byte was taken.
        if (remainingRefusals > 0) {
            --remainingRefusals;
            return 0;
        }
        return OutputStreamMemory::WriteBytes(data, size);
    }

private:
    int remainingRefusals;
};

TEST(LoggerTest, FileWriterEndsEachLineOnceAndSurvivesWriteErrors) {
    auto stream = std::make_unique<RefusingStream>(2);
    // Taken before the stream is moved into the writer. The writer then owns the stream, so the
    // reference may be used only while the writer lives.
    RefusingStream const& bytes = *stream;
    {
        TextWriterPlainTextFile writer(std::move(stream));
        writer.SetColor(TextWriterColor::Red);
        writer.Write("lost");
        writer.WriteLine("lost too");  // the text is refused, its line end is not
        writer.Write("prefix ");
        // The length of 8 counts the embedded zero, so the String holds all of "cut", the zero and
        // "here"; the writer stops at the zero.
        writer.WriteLine(String("cut\0here", 8));
        writer.WriteLine("");
        std::vector<uint8_t> const& data = bytes.GetData();
        // SetColor must write nothing, or it would use up a refusal and "lost too" would get
        // through. The three line ends belong to the refused line, to "prefix cut" and to the
        // empty line.
        EXPECT_EQ(std::string(data.begin(), data.end()), "\nprefix cut\n\n");
    }
}

TEST(LoggerTest, ConsoleAndLogFileCarryTheSameLines) {
    test::TemporaryFolder folder;
    std::string const root = folder.GetFolder().GetPath().GetStdString();
    test::ScopedEnvironment home("HOME", (root + "home").c_str());
    // With the XDG variables out of the way the data folder falls back to .local/share under HOME,
    // which keeps the log file inside the temporary folder.
    test::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    test::ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
    ProductInfo::SetCurrent(ProductInfo("keshsoft", "Vespane", {2, 0, 0, ReleaseType::RELEASE}));
    File const logFile = ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("log.log");
    EXPECT_EQ(logFile.GetPath(), root + "home/.local/share/keshsoft/Vespane/log.log");
    // Leaves 13 bytes in the file beforehand; if opening it for the log did not empty it, the
    // comparison with the console output would fail.
    ASSERT_TRUE(logFile.ReplaceContents("old contents\n", 13));

    Logger& logger = Logger::Instance();
    uint8_t const previousMask = logger.GetEnabledMask();
    testing::internal::CaptureStdout();
    {
        // Start-up as the application does it: console first, then the emptied log file.
        TextWriterCommandLine console;
        logger.AddTextWriter(console);
        // Declared outside the `if` because the logger is given the writer by reference and goes
        // on using it until it is removed below.
        std::unique_ptr<TextWriterPlainTextFile> fileWriter;
        if (auto stream = OutputStreamFile::Create(logFile, true)) {
            fileWriter = std::make_unique<TextWriterPlainTextFile>(std::move(stream));
            logger.AddTextWriter(*fileWriter);
        }
        ASSERT_NE(fileWriter, nullptr);
        // Adds three levels to whatever was enabled. The Debug line further down stays out only if
        // that level was not already on.
        logger.SetEnabledMask(logger.GetEnabledMask() | 7);

        logger.Print(LogLevel::Info, "Logging started for ", ProductInfo::GetCurrent().productName, " ",
            ProductInfo::GetCurrent().version.ToString());
        {
            ScopedLog session(logger, LogLevel::Info, "Starting session");
            // KESH_LOCATION already ends in a colon and a blank, so the added ": careful" gives
            // the doubled colon expected below.
            logger.Print(LogLevel::Warning, KESH_LOCATION, ": careful");
            {
                ScopedLog load(logger, LogLevel::Info, "Loading");
                Logger::VELogHook(2, "VeApi: Failed to start output.");
            }
            session.Close(LogLevel::Info, "Session started");
        }
        logger.Print(LogLevel::Debug, "never");

        // Both writers must be taken off the logger before the block ends and destroys them, or
        // later prints would reach dead objects.
        logger.RemoveTextWriter(console);
        logger.RemoveTextWriter(*fileWriter);
    }
    std::string const console = testing::internal::GetCapturedStdout();
    logger.SetEnabledMask(previousMask);

    std::optional<String> const written = logFile.ReadAsString();
    ASSERT_TRUE(written.has_value());
    // Compared byte for byte, so the captured console output may hold no colour codes for the
    // warning and the error that the file lacks.
    EXPECT_EQ(written->GetStdString(), console);

    std::vector<std::string> lines;
    std::istringstream text(console);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    // getline drops the line ends and would accept a last line without one, so the final line end
    // is checked on its own.
    EXPECT_TRUE(console.ends_with("\n"));
    std::vector<std::string> const expected = {
        "INFO: Logging started for Vespane 2\\.0\\.0",
        "INFO: Starting session",
        "WARN:   LoggerTest\\.cpp\\(Ln\\.[0-9]+\\): : careful",
        "INFO:   Loading",
        "ERRR:     VeApi: Failed to start output\\.",
        "INFO: Session started",
    };
    ASSERT_EQ(lines.size(), expected.size()) << console;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(Matches(lines[i], LinePattern(expected[i]))) << lines[i];
}

}  // namespace
}  // namespace kesh
