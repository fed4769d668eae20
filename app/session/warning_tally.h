// The node warnings and errors of a render, by frame and node: what decides
// between exit status 0 and 3, and what the closing summary names.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <string>

namespace vdbshade::app {

class WarningTally
{
public:
    /// One warning or error at @a frame, from @a node (empty when no node
    /// method was running, as while rendering); with @a setUp, said while
    /// the command set up for @a frame, its first.
    void add(int frame, const std::string& node, bool setUp = false);

    bool empty() const { return mTotal == 0; }
    std::size_t total() const { return mTotal; }
    std::size_t count(int frame) const;

    /// "node 'density' at frames 1-3, 7; a node while rendering at frame 2;
    /// the set-up of frame 1".
    std::string summary() const;

private:
    /// By whether said in the set-up, then node.
    std::map<std::pair<bool, std::string>, std::set<int>> mFramesOfNode;
    std::map<int, std::size_t> mCountOfFrame;
    std::size_t mTotal = 0;
};

/// "frame 4", "frames 1-3, 7, 9-10".
std::string frameList(const std::set<int>& frames);

} // namespace vdbshade::app
