#pragma once

#include <string_view>

namespace kesh {

// Compares two UTF-8 names in natural order, ignoring case: -1 when `a` comes first, 1 when
// `b` does, 0 when they rank equal. Runs of digits compare by their value ("x2" before
// "x10"; "x02" ranks with "x2"), letters by their upper-case form, and other characters
// (punctuation, spaces, a run of white space counting as one space) before letters and
// digits; a name that is the start of the other comes first. Bytes that are not valid UTF-8
// count as U+FFFD.
//
// The order is a strict weak order over all byte strings, so sorting with it is safe for any
// names.
int CompareNatural(std::string_view a, std::string_view b);

}  // namespace kesh
