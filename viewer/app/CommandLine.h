#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesh {

// The viewer's command line: a saved session to open, given with -t (--open_trace) or alone,
// and --help. Any thread.
struct CommandLine {
    enum class Outcome { Run, Help, Malformed };

    Outcome outcome = Outcome::Run;
    // The file to open; empty when none was given or the line was malformed.
    std::optional<std::string> traceFile;
    // What was wrong with a malformed line, as a sentence without its full stop.
    std::string problem;

    // The arguments after the program's name.
    static CommandLine Parse(std::vector<std::string> const& arguments);
    // What --help prints: how to call the program, and each option.
    static std::string GetUsage();
};

}  // namespace kesh
