#pragma once

#include "kesh-core/String.h"

#include <string_view>

namespace kesh {

// Outside input as a log line may quote it: every control character (U+0000 to U+001F and
// U+007F) written as an escape, "\n", "\r" and "\t" for those three and "\u00XX" for the
// others, so that a quoted text never breaks or rewrites the line. Other bytes stay as they
// are. Any thread.
String EscapeControlCharacters(std::string_view text);

}  // namespace kesh
