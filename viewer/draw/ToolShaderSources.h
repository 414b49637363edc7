#pragma once

namespace kesh {

// The FXAA fragment module's GLSL text, with its own version line and the third party's
// notice.
extern char const kFxaaFrag[];

}  // namespace kesh
