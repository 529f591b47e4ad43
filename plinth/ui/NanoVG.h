#pragma once
// NanoVG with the OpenGL 2 back end, over the glad loader. Include this
// instead of the NanoVG headers.
#include <glad/gl.h>

#include "nanovg.h"
#include "nanovg_gl.h"
