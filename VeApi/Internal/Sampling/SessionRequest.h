#pragma once

#include "kesh-core/ThreadID.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kesh {

// A request to start a sampling session, read from its JSON body: an object with a numeric
// "pid", a list "threadIDs" and a boolean "foldRecursions", and optionally "sampleRateHz".
// Further keys are ignored.
struct SessionRequest {
    enum class Reading {
        Complete,
        // Not one JSON value, with nothing but white space around it.
        NotParsable,
        // Not an object with the three required keys of their kinds, or a "pid" that isn't a
        // 64-bit integer.
        MissingKeys,
        // The keys are there, but a thread identifier isn't an integer or a text of one, or
        // the rate isn't one from 1 to 2^32 - 1 per second. Told apart from MissingKeys
        // because the server checks the process and its session slot in between.
        InvalidSettings,
    };

    Reading reading = Reading::NotParsable;
    int64_t processID = 0;
    bool foldRecursions = true;
    // Empty: every thread of the process.
    std::vector<ThreadID> threadIDs;
    uint32_t sampleRateHz = 10000;

    static SessionRequest Read(std::string_view body);
};

}  // namespace kesh
