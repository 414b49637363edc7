/*
 * Turns the program's arguments into a CommandLine through cxxopts. A line that cxxopts rejects
 * comes back as Malformed with its message, not as an exception. Parse and GetUsage build their
 * options from the same function, so the help text matches what the parser accepts.
 */
#include "viewer/app/CommandLine.h"

#include <cxxopts.hpp>

namespace kesh {
namespace {

cxxopts::Options MakeOptions() {
    cxxopts::Options options("Vespane", "Vespane is a UI based real-time profiler.");
    options.add_options()("t,open_trace", "Open a previously saved trace file.", cxxopts::value<std::string>())(
        "h,help", "Print this help and end.")("file", "A saved trace file to open, as with -t.",
                                             cxxopts::value<std::vector<std::string>>());
    options.parse_positional({"file"});
    options.positional_help("[FILE.vtr]");
    return options;
}

}  // namespace

CommandLine CommandLine::Parse(std::vector<std::string> const& arguments) {
    cxxopts::Options options = MakeOptions();
    // cxxopts takes the first entry for the program's name and skips it. The pointers added after
    // it borrow from `arguments`, which outlives the parse.
    std::vector<char const*> argv = {"Vespane"};
    for (std::string const& argument : arguments)
        argv.push_back(argument.c_str());
    CommandLine line;
    auto const malformed = [&](std::string what) {
        line.outcome = Outcome::Malformed;
        line.traceFile.reset();
        line.problem = std::move(what);
        return line;
    };
    try {
        cxxopts::ParseResult const result = options.parse(static_cast<int>(argv.size()), argv.data());
        // Help comes before the count of files, so `--help a.vtr b.vtr` is Help, not Malformed.
        if (result.count("help") != 0) {
            line.outcome = Outcome::Help;
            return line;
        }
        std::vector<std::string> files;
        if (result.count("open_trace") != 0)
            files.push_back(result["open_trace"].as<std::string>());
        if (result.count("file") != 0) {
            for (std::string const& file : result["file"].as<std::vector<std::string>>())
                files.push_back(file);
        }
        // `-t a.vtr b.vtr` adds one file from each option, so the size is 2 and the line is
        // malformed.
        if (files.size() > 1)
            return malformed("only one trace file can be opened, " + std::to_string(files.size()) + " were given");
        if (!files.empty())
            line.traceFile = files.front();
    } catch (cxxopts::exceptions::exception const& error) {
        return malformed(error.what());
    }
    return line;
}

std::string CommandLine::GetUsage() {
    return MakeOptions().help();
}

}  // namespace kesh
