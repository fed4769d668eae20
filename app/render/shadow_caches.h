// A frame's shadow caches, one per light that shines (see shadow_cache.h).
#pragma once

#include "scene_settings.h"

namespace vdbshade::app {

/// Whether @a light gives any light: only then are its shadows shaded.
inline bool shines(const DirectionalLight& light)
{
    return light.color * light.intensity != Vec3(0.0);
}

} // namespace vdbshade::app
