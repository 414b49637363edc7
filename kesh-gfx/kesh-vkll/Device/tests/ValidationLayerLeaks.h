#pragma once

namespace kesh::test {

// Keeps the validation layer loaded until the process ends, if it is loaded now, so that the
// leak check at exit can name it in its stacks. The layer never frees some records of what it
// saw; the leak check leaves everything allocated in it out of its report. Every test helper
// that loads the layer calls this, so that the one definition of the leak check's suppressions
// is linked into every suite that needs it, and only once.
void KeepValidationLayerLoaded();

}  // namespace kesh::test
