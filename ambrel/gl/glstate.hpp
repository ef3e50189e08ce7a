// The fixed GL state every 3D view starts from, its two lights, and the focus frame: what a
// panel calls with its context current, kept here so that it needs no toolkit.
#pragma once

#include "ambrel/gl/actors.hpp"

namespace ambrel::gl {

// Clear colour and depth, depth test (less or equal), colour material, back faces culled,
// alpha blending.
void init_gl_state(const Color& background);
// Lighting with two directional lights fixed to the viewer: call with the identity model-view
// matrix loaded (the light directions are taken in eye space).
void setup_lights();
// Clears the colour and depth buffers to `background`.
void clear_view(const Color& background);
// The dotted frame of a view that has the keyboard focus, in a drawable of width x height.
void draw_focus(int width, int height);
// The first GL error pending (0: none), clearing the rest.
unsigned gl_error();

}  // namespace ambrel::gl
