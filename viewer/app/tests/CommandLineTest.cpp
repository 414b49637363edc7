/*
 * Runs CommandLine::Parse over a table of argument lists and compares the outcome, trace file and
 * problem text of each result with the values in its row.
 */
#include "viewer/app/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

TEST(CommandLineTest, ParseTellsTheFileHelpAndWhatIsWrong) {
    using Outcome = CommandLine::Outcome;
    struct Case {
        // Without the program's name: element 0 is already a real argument, as the row with
        // "a.vtr" alone shows.
        std::vector<std::string> arguments;
        Outcome outcome;
        std::optional<std::string> traceFile;
        char const* problem;
    };
    // The literal for "--bogus" is split after \x98 because a hex escape takes in every hex digit
    // that follows, and "b" is one; "t" is not, so its row needs no split. Help wins over a file:
    // "-h a.vtr" leaves traceFile empty.
    Case const cases[] = {
        {{}, Outcome::Run, std::nullopt, ""},
        {{"-t", "a.vtr"}, Outcome::Run, "a.vtr", ""},
        {{"--open_trace=a.vtr"}, Outcome::Run, "a.vtr", ""},
        // A file alone opens as with -t.
        {{"a.vtr"}, Outcome::Run, "a.vtr", ""},
        {{"trace.json"}, Outcome::Run, "trace.json", ""},
        {{"--help"}, Outcome::Help, std::nullopt, ""},
        {{"-h", "a.vtr"}, Outcome::Help, std::nullopt, ""},
        {{"-t"}, Outcome::Malformed, std::nullopt, "Option \xe2\x80\x98t\xe2\x80\x99 is missing an argument"},
        {{"--bogus"}, Outcome::Malformed, std::nullopt, "Option \xe2\x80\x98" "bogus\xe2\x80\x99 does not exist"},
        {{"a.vtr", "b.vtr"}, Outcome::Malformed, std::nullopt, "only one trace file can be opened, 2 were given"},
        {{"-t", "a.vtr", "b.vtr"}, Outcome::Malformed, std::nullopt, "only one trace file can be opened, 2 were given"},
    };
    for (Case const& c : cases) {
        // Names the failing row in the test output.
        std::string joined;
        for (std::string const& argument : c.arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        CommandLine const line = CommandLine::Parse(c.arguments);
        EXPECT_EQ(line.outcome, c.outcome);
        EXPECT_EQ(line.traceFile, c.traceFile);
        EXPECT_EQ(line.problem, c.problem);
    }
}

}  // namespace
}  // namespace kesh
