#pragma once
// What the editor's GL side loads once: the OpenGL entry points (once per
// process, for every editor of it), and the "Sans" font file.

#include <string>

namespace qb {

/// UI thread, with a GL context current. Loads the OpenGL 2.1 entry points
/// the first time any editor of this process asks (sGladInit), and reports
/// whether that worked (sGladOK); never retried.
bool loadGlOnce() noexcept;

/// How often the loader actually ran in this process (0 or 1).
int glLoaderRuns() noexcept;

/// fontconfig's file for "Sans", regular weight, proportional; empty when
/// fontconfig fails or matches nothing.
std::string findSansFontFile();

}  // namespace qb
