/*
 * Keeps node warnings in two forms at once: the set of frames for each node and phase, which the
 * summary words, and plain counts per frame and in total. The summary passes each frame set to the
 * range formatter, which folds consecutive frames together.
 */
#include "warning_tally.h"

namespace vdbshade::app {

void WarningTally::add(int frame, const std::string& node, bool setUp)
{
    // A set holds a frame once however often its node warns there, while the two counters below
    // grow with every call.
    mFramesOfNode[{setUp, node}].insert(frame);
    ++mCountOfFrame[frame];
    ++mTotal;
}

std::size_t WarningTally::count(int frame) const
{
    const auto it = mCountOfFrame.find(frame);
    return it == mCountOfFrame.end() ? 0 : it->second;
}

std::string WarningTally::summary() const
{
    std::string text;
    for (const auto& [key, frames] : mFramesOfNode) {
        const auto& [setUp, node] = key;
        text += text.empty() ? "" : "; ";
        if (setUp) text += (node.empty() ? std::string("the set-up") : "node '" + node + "' in the set-up") + " of " +
                           frameList(frames);
        else text += (node.empty() ? std::string("a node while rendering") : "node '" + node + "'") + " at " +
                     frameList(frames);
    }
    return text;
}

std::string frameList(const std::set<int>& frames)
{
    std::string text;
    for (auto it = frames.begin(); it != frames.end();) {
        const int first = *it;
        int last = first;
        // Widened to long so that adding 1 to the largest int doesn't overflow where long is
        // wider. Frames {1, 2, 3, 7} give "1-3, 7".
        for (++it; it != frames.end() && long(*it) == long(last) + 1; ++it) last = *it;
        text += (text.empty() ? "" : ", ") + std::to_string(first) + (last != first ? (first < 0 ? " to " : "-") + std::to_string(last) : "");
    }
    return (frames.size() == 1 ? "frame " : "frames ") + text;
}

} // namespace vdbshade::app
