// NanoVG and its OpenGL 2 back end in one translation unit, over the glad
// loader's entry points. This copy of nanovg.c only compiles as C++.
#include <glad/gl.h>

#include "nanovg.h"
#define NANOVG_GL2_IMPLEMENTATION
#include "nanovg_gl.h"

extern "C" {
#include "nanovg.c"
}
