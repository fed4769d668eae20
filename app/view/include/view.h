// vdbshade view: a scene looked at in the browser. A small web server on the
// loopback address serves one page, built into the binary, that shows the
// volume rendered as `vdbshade render` renders it, refining while nothing
// changes: a coarse image at once, then finer, then the scene's samples.
// What stays across camera moves stays loaded: the frame's grids, its region
// and its shadow caches.
//
// Every request carries the token printed with the address; a client never
// sends a path, only values and names picked from the server's own lists.
#pragma once

#include "framing.h"
#include "scene_settings.h"
#include "session.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// What the page can change that makes a new scene, as a .vdb file's starter
/// scene takes it: its grids, the scales of its look, its up axis.
struct ViewLook
{
    std::string density;     ///< empty: chosen
    std::string temperature; ///< empty: chosen
    double densityScale = 1.0;
    double fireScale = 1.0;
    std::optional<UpAxis> up; ///< none: the cache's own

    bool operator==(const ViewLook& o) const
    {
        return density == o.density && temperature == o.temperature && densityScale == o.densityScale &&
               fireScale == o.fireScale && up == o.up;
    }
    bool operator!=(const ViewLook& o) const { return !(*this == o); }
};

/// Where a view was saved, and how to render it.
struct SavedView
{
    std::string file;    ///< the scene file written
    std::string command; ///< the `vdbshade render` command line that renders it at full quality
};

/// What the command gives the viewer: where to listen, what the page may
/// pick from, and how a scene is opened and saved (the command's own rules,
/// render's and scene's, which the viewer does not know).
struct ViewSetup
{
    std::string title;               ///< the input, as the page names it
    std::string listen = "127.0.0.1"; ///< the address to listen on
    int port = 0;                    ///< 0: any free port
    int threads = 0;                 ///< render threads; 0: every core
    ViewLook look;                   ///< the look first shown
    double exposure = 0.0;           ///< stops, first shown
    /// The grids the page may pick for the density and the fire; empty when
    /// the scene names its own (a scene file).
    std::vector<std::string> densityGrids;
    std::vector<std::string> fireGrids;
    /// Opens the scene with @a look into a session whose scene has a camera
    /// (framed when it had none). Throws SceneError, VdbFileError or
    /// HostError: a setting refused, its message shown on the page.
    std::function<std::unique_ptr<SceneSession>(const ViewLook& look)> open;
    /// Writes @a shown (camera and lights as the page shows them) with
    /// @a look as a scene file, and the render command line at @a exposure.
    /// Throws as open, or FileWriteError.
    std::function<SavedView(const ViewLook& look, const SceneSettings& shown, double exposure)> save;
};

/// Serves the view of @a setup until SIGINT or SIGTERM; the address to open
/// (with its token) is printed on stdout once it listens. Answers the exit
/// status: kExitOk when stopped, kExitUsage when the address can't be
/// listened on or the first scene can't be opened.
int serveView(const ViewSetup& setup);

} // namespace vdbshade::app
