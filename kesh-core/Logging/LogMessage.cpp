/*
 * Fixes a message stream's number format, whatever the global locale: 1.5 gives 1.50000.
 */
#include "kesh-core/Logging/LogMessage.h"

#include <locale>

namespace kesh {

void LogMessage::PrepareStream(std::ostringstream& stream) {
    stream.imbue(std::locale::classic());
    stream << std::fixed << std::boolalpha;
    stream.precision(5);
}

}  // namespace kesh
