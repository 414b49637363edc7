/*
 * Builds the text form of a version number, such as "1.2.30-beta".
 */
#include "kesh-core/Version.h"

#include "kesh-core/String.h"

namespace kesh {

String Version::ToString() const {
    // Widening to unsigned makes the small integers print as numbers.
    String text = String(unsigned{major}) + "." + String(unsigned{minor}) + "." + String(unsigned{micro});
    switch (releaseType) {
    case ReleaseType::ALPHA: return text + "-alpha";
    case ReleaseType::BETA: return text + "-beta";
    case ReleaseType::RELEASE: break;
    }
    return text;
}

}  // namespace kesh
