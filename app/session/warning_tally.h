// The node warnings and errors of a render, by frame and node: what decides
// between exit status 0 and 3, and what the closing summary names.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace vdbshade::app {

class WarningTally
{
public:
    /// One warning or error at @a frame, from @a node (empty when no node
    /// method was running, as while rendering).
    void add(int frame, const std::string& node);

    bool empty() const { return mTotal == 0; }
    std::size_t total() const { return mTotal; }
    std::size_t count(int frame) const;

    /// "node 'density' at frames 1-3, 7; a node while rendering at frame 2".
    std::string summary() const;

private:
    std::map<std::string, std::set<int>> mFramesOfNode;
    std::map<int, std::size_t> mCountOfFrame;
    std::size_t mTotal = 0;
};

/// "frame 4", "frames 1-3, 7, 9-10".
std::string frameList(const std::set<int>& frames);

} // namespace vdbshade::app
