// The camera moves the camera tests build: Ken Burns pans and zooms, straight
// or through keys.
#pragma once

#include "render_model/scene.h"

namespace rb::testing {

// A linear Ken Burns pan and zoom without keys.
inline KenBurnsSpec Linear(double sz, double ez, double sx, double sy, double ex, double ey) {
  KenBurnsSpec kb;
  kb.start_zoom = sz;
  kb.end_zoom = ez;
  kb.start_x = sx;
  kb.start_y = sy;
  kb.end_x = ex;
  kb.end_y = ey;
  return kb;
}

// A level pan at one zoom from x `from_x` to `to_x` over `ms`, by two keys.
inline KenBurnsSpec Pan(double from_x, double to_x, double zoom, double ms) {
  KenBurnsSpec kb;
  kb.keys = {{0, zoom, from_x, 0.5}, {ms, zoom, to_x, 0.5}};
  return kb;
}

}  // namespace rb::testing
