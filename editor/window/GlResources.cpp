/*
 * Process-wide GL loading and font lookup: loadGlOnce runs the GLAD loader through Pugl's proc
 * lookup once per process under call_once, and every later caller, from any editor, gets the
 * stored result; findSansFontFile asks fontconfig for a regular proportional Sans and returns its
 * file path.
 */
#include "editor/window/GlResources.h"

#include <fontconfig/fontconfig.h>

#include <atomic>
#include <mutex>

#include "plinth/ui/NanoVG.h"

extern "C" {
#include <pugl/gl.h>
}

namespace qb {
namespace {

std::once_flag sGladInit;
std::atomic<bool> sGladOK{false};
std::atomic<int> sGladRuns{0};

GLADapiproc LookUp(const char* name) { return reinterpret_cast<GLADapiproc>(puglGetProcAddress(name)); }

}  // namespace

bool loadGlOnce() noexcept {
  std::call_once(sGladInit, [] {
    sGladRuns.fetch_add(1, std::memory_order_relaxed);
    sGladOK.store(gladLoadGL(LookUp) != 0, std::memory_order_release);
  });
  return sGladOK.load(std::memory_order_acquire);
}

int glLoaderRuns() noexcept { return sGladRuns.load(std::memory_order_relaxed); }

std::string findSansFontFile() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return {};
  std::string path;
  if (FcPattern* pattern = FcPatternCreate()) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Sans"));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SPACING, FC_PROPORTIONAL);
    // Both substitutions must run before FcFontMatch, which matches against a fully specified
    // pattern.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      // The file string belongs to match, so it is copied into path before match is destroyed.
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
        path = reinterpret_cast<const char*>(file);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return path;
}

}  // namespace qb
