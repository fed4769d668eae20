// vdbshade host: a stand-in for the renderer that loads node plug-ins and
// drives their nodes.
//
// It implements the renderer operations that plug-ins import (see
// renderer_api.h) and offers a C++ API to whoever plays the renderer: the
// vdbshade command and the tests. A plug-in never sees anything declared
// here; it only meets the C records and operations of renderer_api.h.
//
// Threading: everything but Universe::evaluate() and the Ai* operations that
// nodes call from Evaluate must run on one thread at a time. evaluate() may
// run from any number of threads at once, between update() and the next
// change of the universe.
#pragma once

#include "renderer_api.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define VDBSHADE_HOST_API RENDERER_API

namespace vdbshade::host {

class Universe;

/// An error of the host's API: a plug-in that can't be loaded, an unknown
/// node or parameter, a value or link of the wrong type, a cycle.
class VDBSHADE_HOST_API HostError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

enum class Severity { Info, Warning, Error, Fatal };

VDBSHADE_HOST_API const char* severityName(Severity severity);

struct LogMessage
{
    Severity severity;
    std::string text;
};

/// Receives every message; installed process-wide. Called under the log's
/// lock, so a sink needs no lock of its own.
using LogSink = std::function<void(Severity, const std::string&)>;

/// Installs a sink, or the default one (stderr) when the sink is empty.
/// Returns the sink that was installed before.
VDBSHADE_HOST_API LogSink setLogSink(LogSink sink);

/// Logs one text verbatim.
VDBSHADE_HOST_API void logMessage(Severity severity, const std::string& text);

/// Collects every message while it lives, instead of printing it; restores
/// the previous sink when it dies.
class VDBSHADE_HOST_API LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogMessage> messages() const;
    std::vector<std::string> texts(Severity severity) const;
    std::size_t count(Severity severity) const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<LogMessage> mMessages;
    LogSink mPrevious;
};

/// True once a node has logged a fatal message, until reset.
VDBSHADE_HOST_API bool renderFailed();
VDBSHADE_HOST_API void resetRenderFailed();

// ---------------------------------------------------------------------------
// Memory account of AiMalloc_func / AiFree_func
// ---------------------------------------------------------------------------

struct Allocation
{
    const void* block;
    std::size_t size;
    std::string file;
    int line;
    std::string method;
    std::string node; ///< node whose method allocated it, empty if none
    uint64_t universe = 0; ///< Universe::serial() of that node's universe; 0 if none
};

/// The blocks that nodes hold from the renderer's allocator.
class VDBSHADE_HOST_API MemoryAccount
{
public:
    /// Blocks given out and not yet given back.
    static std::size_t outstanding();
    static std::size_t outstandingBytes();
    static std::vector<Allocation> blocks();
    /// Blocks given back that were never given out, or given back twice.
    static std::size_t badFrees();
    /// Total blocks given out since the process started.
    static std::size_t totalAllocations();
    /// Makes the next n allocations fail (answer null), as a renderer out of
    /// memory would.
    static void failNextAllocations(int n);
    /// Logs every outstanding block as an error; returns how many there are.
    static std::size_t reportLeaks();
};

// ---------------------------------------------------------------------------
// Node types and instances
// ---------------------------------------------------------------------------

enum class ParamType : uint8_t {
    Int = TYPE_INT,
    Bool = TYPE_BOOL,
    Float = TYPE_FLOAT,
    RGB = TYPE_RGB,
    Vector = TYPE_VECTOR,
    String = TYPE_STRING,
};

/// Name of a parameter or output type: "int", "bool", "float", "rgb",
/// "vector", "string".
VDBSHADE_HOST_API const char* typeName(uint8_t typeCode);

struct ParamDecl
{
    std::string name;
    ParamType type;
    ParamValue defaultValue; ///< for strings, str points into defaultString
    std::string defaultString;
};

struct VDBSHADE_HOST_API NodeType
{
    std::string name;
    uint8_t outputType = 0;
    const NodeMethods* methods = nullptr;
    std::string plugin; ///< path of the plug-in that provides it
    std::vector<ParamDecl> params;

    /// Declaration index of a parameter, -1 when there is none.
    int paramIndex(std::string_view param) const;
};

} // namespace vdbshade::host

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

namespace vdbshade::host {

/// The most links in a chain from one node down to the last it depends on.
/// Evaluating a link evaluates its node on the same stack, so a chain's
/// depth is bounded; no scene comes near this.
inline constexpr int kMaxLinkDepth = 1000;

/// A scene: loaded plug-ins, their node types, and node instances.
class VDBSHADE_HOST_API Universe
{
public:
    Universe();
    /// Finishes every node, unloads the plug-ins, and reports as errors the
    /// blocks that this universe's nodes never gave back.
    ~Universe();
    Universe(const Universe&) = delete;
    Universe& operator=(const Universe&) = delete;

    /// Loads a node plug-in: NodeLoader 0, 1, 2, ... until it answers
    /// false, then Parameters once per node type. Throws HostError, and
    /// registers nothing, when the file is not a plug-in, a node's version
    /// is not RENDERER_INTERFACE_VERSION, or a name is taken.
    void loadPlugin(const std::string& path);
    /// Registers the node types that @a loader announces, as loadPlugin
    /// does for a plug-in's NodeLoader, all or none; @a origin names where
    /// they come from in messages and in NodeType::plugin.
    void registerNodeTypes(NodeLoaderFunc loader, const std::string& origin);

    /// A number that no other universe of the process has, before or after.
    uint64_t serial() const { return mSerial; }

    const NodeType* nodeType(std::string_view name) const;
    std::vector<const NodeType*> nodeTypes() const;

    /// Creates a node; throws on an unknown type or a name already used.
    Node* createNode(std::string_view type, std::string_view name);
    Node* node(std::string_view name) const;
    std::vector<Node*> nodes() const;

    // Parameter values, by name. Throw HostError on an unknown parameter or
    // a value of the wrong type. A float parameter takes an int too.
    void setInt(Node* node, std::string_view param, int32_t value);
    void setFloat(Node* node, std::string_view param, float value);
    void setBool(Node* node, std::string_view param, bool value);
    void setRGB(Node* node, std::string_view param, RGB value);
    void setVector(Node* node, std::string_view param, Vector value);
    void setString(Node* node, std::string_view param, std::string_view value);
    /// Restores a parameter's default.
    void resetParam(Node* node, std::string_view param);

    /// Links a float or RGB parameter to another node's output. Throws
    /// when the output can't feed the parameter, the link closes a cycle,
    /// or the source heads a chain of kMaxLinkDepth links already. Takes
    /// time linear in the nodes and links below the source.
    void link(Node* target, std::string_view param, Node* source);
    void unlink(Node* target, std::string_view param);

    /// Whether a node of output type `output` can feed a parameter of
    /// type `param`.
    static bool canFeed(uint8_t output, ParamType param);

    /// Brings every node to the Ready state: Initialize where it has not
    /// run, then Update where it has not run since the last change. Throws
    /// HostError, before any node starts, when a chain of links is longer
    /// than kMaxLinkDepth.
    void update();
    /// Finishes one node, or all of them; a finished node is initialised
    /// again by the next update().
    void finish(Node* node);
    void finishAll();

    /// Evaluates a node at a shading point; thread-safe. The node must be
    /// Ready; otherwise result and closures stay as they are.
    void evaluate(const Node* node, ShaderGlobals& sg) const;

    // The node's methods, called as they stand, whatever its state: for
    // tests of what a node does when a renderer calls it out of order.
    void callInitialize(Node* node);
    void callUpdate(Node* node);
    void callFinish(Node* node);
    void callEvaluate(Node* node, ShaderGlobals& sg) const;

private:
    struct Plugin;
    ParamValue& slotFor(Node* node, std::string_view param, ParamType type, int* index);
    void touch(Node* node);

    std::vector<std::unique_ptr<Plugin>> mPlugins;
    std::vector<std::unique_ptr<NodeType>> mTypes;
    std::vector<std::unique_ptr<Node>> mNodes;
    std::unordered_map<std::string, Node*> mByName; ///< mNodes by name
    uint64_t mSerial;
};

/// Makes a ShaderGlobals for a point and a ray type, with nothing set.
VDBSHADE_HOST_API ShaderGlobals makeShaderGlobals(Vector position, uint32_t rayType = RAY_CAMERA);

/// Formats a parameter value as text (floats as %.9g; RGB as "r g b").
VDBSHADE_HOST_API std::string formatValue(ParamType type, const ParamValue& value);

} // namespace vdbshade::host
