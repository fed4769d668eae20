// What every public header of the host shares: the export macro and the
// error of the host's C++ API.
#pragma once

#include "renderer_api.h"

#include <stdexcept>

#define VDBSHADE_HOST_API RENDERER_API

namespace vdbshade::host {

/// An error of the host's API: a plug-in that can't be loaded, an unknown
/// node or parameter, a value or link of the wrong type, a cycle.
class VDBSHADE_HOST_API HostError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace vdbshade::host
