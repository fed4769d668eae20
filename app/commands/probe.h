// A node of a scene evaluated at world points, as probe does it: what the
// probe command prints and the Python module returns.
#pragma once

#include "commands.h"
#include "session.h"

#include <string>

namespace vdbshade::app {

/// What a node answered at one point: a volume shader's closures
/// (attenuation, emission and scattering as rgb, then the phase; unset ones
/// as zeros), an rgb or a vector, one float, or one integer. Each value is
/// the node's own, exactly (a float or an int32 held in a double).
struct ProbeAnswer
{
    double values[10] = {};
    int count = 0;
    bool integer = false; ///< the node's output is an int
    const char* columns = ""; ///< their names, "r g b" ...
};

/// The frame to probe: the scene's first, unless @a args names another
/// (one frame). Answers what is wrong, or nothing.
std::string frameToProbe(const ProbeRequest& args, const SceneDesc& scene, int& frame);

/// The node named @a name of @a session's scene; null, with @a problem
/// naming the scene's nodes, when it has none of that name.
const Node* probedNode(SceneSession& session, const std::string& name, std::string& problem);

/// One node of a started session evaluated at points.
class NodeProbe
{
public:
    NodeProbe(SceneSession& session, const Node* node, const ProbeRequest& args)
        : mSession(session), mNode(node), mArgs(args), mRayType(args.shadow ? RAY_SHADOW : RAY_CAMERA)
    {
    }

    /// Evaluates the node at @a p into @a answer. Before the first point,
    /// unless --no-limits, answers what is wrong when one point would take
    /// longer than the limit (and evaluates nothing); otherwise nothing.
    std::string at(const Vector& p, ProbeAnswer& answer);

    /// Points given so far.
    long points() const { return mPoints; }

private:
    std::string timeProblemAt(const Vector& p) const;

    SceneSession& mSession;
    const Node* mNode;
    const ProbeRequest& mArgs;
    const uint32_t mRayType;
    long mPoints = 0;
};

} // namespace vdbshade::app
