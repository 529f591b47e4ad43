// Headless definitions of the editor seam, for builds without the editor.
#include "core/EditorSeam.h"

namespace qb {

bool EditorAvailable() { return false; }

std::unique_ptr<OpenEditor> CreateEditor(EditorPort&, unsigned long) { return nullptr; }

}  // namespace qb
