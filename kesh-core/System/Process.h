#pragma once

#include "kesh-core/String.h"

namespace kesh {

// Hands files to other programs. No state; any thread.
class Process {
public:
    // With empty `parameters`, opens the file or web address with the desktop's default
    // application ("xdg-open" found on the search path, the path its one argument). Otherwise
    // starts the program at `path` with `parameters` split at blanks into its arguments and an
    // empty environment. No shell ever sees the path or the parameters. True when the program
    // was started; false (and one error line) when it could not be. Does not wait for it.
    static bool OpenFile(String const& path, String const& parameters);
};

}  // namespace kesh
