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

    vdbshade::host::Universe* universe = nullptr;
    const vdbshade::host::NodeType* type = nullptr;
    std::string name;
    std::vector<ParamValue> values;  ///< one slot per parameter
    std::vector<std::string> strings;///< text of string parameters
    std::vector<Node*> links;        ///< per parameter: the linked node
    void* localData = nullptr;
    State state = State::Created;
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
