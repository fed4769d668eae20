// The links between nodes: making and removing them, and the walk that keeps
// them free of cycles and of chains too deep to evaluate.

#include "internal.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace vdbshade::host {

bool Universe::canFeed(uint8_t output, ParamType param)
{
    switch (param) {
    case ParamType::Float: return output == TYPE_FLOAT || output == TYPE_INT;
    case ParamType::RGB:
        return output == TYPE_RGB || output == TYPE_VECTOR || output == TYPE_FLOAT ||
               output == TYPE_INT;
    default: return false;
    }
}

namespace {

/// Walks the links below nodes depth first, on a stack of its own (a chain
/// of any length can't overflow the thread's), visiting each node once: a
/// sub-graph shared by many paths is walked once, not once per path. The
/// heights found (links in the longest chain below a node) are kept for the
/// next walk of the same universe.
class LinkWalk
{
public:
    enum Result { Done, Reached, TooDeep };

    /// Walks from @a from until @a target (if given) is reached, or a chain
    /// of more than @a maxLinks links is found. The links must not make a
    /// cycle already.
    Result from(const Node* from, const Node* target, int maxLinks)
    {
        mPath.assign(1, Step{from, 0});
        while (!mPath.empty()) {
            Step& step = mPath.back();
            if (step.node == target) return Reached;
            if (mPath.size() > std::size_t(maxLinks) + 1) return TooDeep;
            const std::vector<Node::Input>& inputs = step.node->inputs;
            while (step.next < inputs.size() &&
                   (!inputs[step.next].link || mHeight.count(inputs[step.next].link)))
                ++step.next;
            if (step.next < inputs.size()) {
                const Node* next = inputs[step.next++].link;
                mPath.push_back(Step{next, 0});
                continue;
            }
            int height = 0;
            for (const Node::Input& in : inputs)
                if (in.link) height = std::max(height, mHeight[in.link] + 1);
            if (height > maxLinks) return TooDeep;
            mHeight[step.node] = height;
            mPath.pop_back();
        }
        return Done;
    }

    /// The nodes from the start of the last walk to where it stopped.
    std::vector<const Node*> path() const
    {
        std::vector<const Node*> nodes;
        for (const Step& s : mPath) nodes.push_back(s.node);
        return nodes;
    }

private:
    struct Step
    {
        const Node* node;
        std::size_t next; ///< next link to follow
    };
    std::vector<Step> mPath;
    std::unordered_map<const Node*, int> mHeight;
};

} // namespace

void Universe::link(Node* target, std::string_view param, Node* source)
{
    if (!target || !source) throw HostError("link: no node given");
    link(target, indexOf(target, param), source);
}

void Universe::link(Node* target, int i, Node* source)
{
    if (!target || !source) throw HostError("link: no node given");
    checkIndex(target, i);
    const std::string& param = target->type->params[std::size_t(i)].name;
    const ParamType type = target->type->params[std::size_t(i)].type;
    if (!canFeed(source->type->outputType, type)) {
        std::string expected = type == ParamType::Float ? "a float or int output"
                               : type == ParamType::RGB ? "an rgb, vector, float or int output"
                                                        : "nothing: it cannot be linked";
        throw HostError("cannot link '" + source->name + "' (" + typeName(source->type->outputType) +
                        " output) to parameter '" + param + "' of node '" +
                        target->name + "' (" + typeName(uint8_t(type)) + "): it takes " + expected);
    }
    // A link from source into target closes a cycle when target already
    // feeds source, directly or through other nodes; it makes a chain too
    // deep when source heads one of kMaxLinkDepth links already.
    LinkWalk walk;
    switch (walk.from(source, target, kMaxLinkDepth - 1)) {
    case LinkWalk::Reached: {
        std::string chain = target->name;
        for (const Node* p : walk.path()) chain += " <- " + p->name;
        throw HostError("linking '" + source->name + "' to '" + target->name + "." + param +
                        "' would make a cycle: " + chain);
    }
    case LinkWalk::TooDeep:
        throw LinkDepthError("linking '" + source->name + "' to '" + target->name + "." + param +
                                 "' would make a chain of more than " + std::to_string(kMaxLinkDepth) + " links",
                             target);
    case LinkWalk::Done: break;
    }
    target->inputs[std::size_t(i)].link = source;
    touch(target);
}

void Universe::unlink(Node* target, std::string_view param)
{
    if (!target) throw HostError("unlink: no node given");
    const int i = indexOf(target, param);
    target->inputs[std::size_t(i)].link = nullptr;
    touch(target);
}

void Universe::checkLinkDepth() const
{
    LinkWalk walk;
    for (const auto& n : mNodes)
        if (walk.from(n.get(), nullptr, kMaxLinkDepth) == LinkWalk::TooDeep)
            throw LinkDepthError("node '" + n->name + "' heads a chain of more than " +
                                     std::to_string(kMaxLinkDepth) + " links",
                                 n.get());
}

} // namespace vdbshade::host
