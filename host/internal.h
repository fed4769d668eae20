// What host/'s units share and nobody outside host/ sees: the storage of a
// node instance and of a parameter declaration in progress, and the hooks
// between the log, the memory account, the universe and the renderer
// operations. Not installed; the plug-in and the command never include it.
#pragma once

#include "host.h"

#include <string>
#include <vector>

/// A node instance: the renderer's handle that nodes get.
struct Node
{
    enum class State : uint8_t {
        Created,     ///< never initialised, or finished since
        Initialized, ///< Initialize has run, Update not yet
        Ready,       ///< Update has run; may be evaluated
    };

    /// What a parameter evaluation checks and follows, in one record per
    /// parameter, so that an evaluation reads one line for it rather than
    /// the type's declaration and a separate table of links.
    struct Input
    {
        Node* link = nullptr; ///< the linked node, if any
        vdbshade::host::ParamType type;
    };

    // What an evaluation reads comes first: a shading point reads these
    // fields of every node it passes through, nothing else of the node.
    NodeEvaluateMethod evaluateMethod = nullptr; ///< the type's Evaluate
    State state = State::Created;
    uint8_t outputType = 0;          ///< the type's output type
    std::vector<Input> inputs;       ///< one per parameter
    std::vector<ParamValue> values;  ///< one slot per parameter
    void* localData = nullptr;

    vdbshade::host::Universe* universe = nullptr;
    const vdbshade::host::NodeType* type = nullptr;
    std::string name;
    std::vector<std::string> strings;///< text of string parameters
    bool dirty = true; ///< a parameter changed since the last Update
};

// What Parameters declares into: the node type being registered.
struct ParamList
{
    vdbshade::host::NodeType* type;
    std::string error; ///< first declaration fault, if any
};

namespace vdbshade::host {

struct Universe::Plugin
{
    std::string path;
    void* handle = nullptr;
    ~Plugin();
};

inline const char* orEmpty(const char* s)
{
    return s ? s : "";
}

// log.cpp
/// Raises the flag that renderFailed() reports.
void markRenderFailed();
/// A node's message (AiMsg*): logged like any other, and when that fails
/// (no memory for its copy, a sink that throws), written to stderr as it
/// stands. Nothing is thrown back into the node.
void logNodeMessage(Severity severity, const char* text) noexcept;

// memory_account.cpp
/// "N bytes taken at FILE:LINE in METHOD by node 'NAME'".
std::string describe(const Allocation& a);
/// AiMalloc_func and AiFree_func.
void* accountAllocate(std::size_t size, const char* file, int line, const char* method);
void accountFree(void* block, const char* file, int line, const char* method);

// universe.cpp
/// The node whose method the host is running on this thread, if any, so
/// that the memory account can say who took a block.
const Node* currentNode();

// plugin_loader.cpp
/// Declares one parameter into the type being registered (AiNodeParam*);
/// the first fault is kept in list->error.
void declareParam(ParamList* list, int32_t reserved, const char* name, ParamType type, ParamValue def,
                  const char* defString = nullptr);

} // namespace vdbshade::host
