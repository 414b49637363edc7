#pragma once

#include <cstdlib>
#include <string>

namespace kesh::test {

// Sets (or, for a null value, removes) an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* variableName, char const* value) : name(variableName) {
        if (char const* old = std::getenv(name)) {
            hadValue = true;
            previous = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (hadValue)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    char const* name;
    bool hadValue = false;
    std::string previous;
};

}  // namespace kesh::test
