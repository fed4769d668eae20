// Memory a frame's image buffers take, and the memory this process may
// still have, so that a frame too large for the machine is refused before
// rendering instead of failing part way.
#pragma once

#include "image_io.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdbshade::app {

/// Bytes of the buffers that one frame of @a width x @a height pixels takes
/// at once: the float RGBA image the render fills, with its @a passes of
/// three floats each when @a format is EXR, and the copy that the writer of
/// @a format makes of it (8-bit RGBA for PNG, half for EXR, none for float
/// EXR, which is written from the image itself).
uint64_t imageBufferBytes(int width, int height, ImageFormat format, bool floatExr, std::size_t passes);

/// Bytes this process may still allocate: the least of the memory the
/// system has available (MemAvailable), what its control group's limit
/// leaves, and what its address-space and data limits leave. 0 when none of
/// them can be read (no limit known).
uint64_t availableMemory();

/// "7.45 GiB", "312 MiB", "20 KiB".
std::string formatBytes(uint64_t bytes);

} // namespace vdbshade::app
