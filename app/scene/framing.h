// Automatic framing: a camera that shows a whole box from a three-quarter
// view, and the key and fill lights that go with it. Used for the starter
// scene of a .vdb file and for scene files without a camera.
#pragma once

#include "scene.h"

#include <string>
#include <vector>

namespace vdbshade::app {

/// Which world axis points up in the cache.
enum class UpAxis { Y, Z };

/// Parses "y" or "z" (any case). Answers false on anything else.
bool parseUpAxis(const std::string& text, UpAxis& up);

/// A camera of @a fov degrees (vertical) that looks at the centre of @a box
/// from the front right and somewhat above, at the nearest distance where
/// every corner of the box lies inside an image of @a width x @a height
/// with @a margin (a fraction of the half-width) to spare on every side.
Camera frameBox(const BBox& box, UpAxis up, double fov, int width, int height, double margin = 0.08);

/// A studio's lights for @a camera's view: a key light from the upper left,
/// a dimmer, cooler fill from the right, and a dim sky about the camera's
/// up (an environment light), so that what neither light reaches is not
/// black.
std::vector<Light> studioLights(const Camera& camera, double keyIntensity);

} // namespace vdbshade::app
