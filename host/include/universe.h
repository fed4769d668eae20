// The node universe: loaded plug-ins, their node types, node instances with
// their parameter values and links, and the node lifecycle. The read API at
// the end is how anyone outside host/ looks at a node: Node's storage is
// host/'s own (internal.h).
//
// Threading: everything but Universe::evaluate() and the Ai* operations that
// nodes call from Evaluate must run on one thread at a time. evaluate() may
// run from any number of threads at once, between update() and the next
// change of the universe.
#pragma once

#include "host_api.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vdbshade::host {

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

/// The most links in a chain from one node down to the last it depends on.
/// Evaluating a link evaluates its node on the same stack, so a chain's
/// depth is bounded; no scene comes near this.
inline constexpr int kMaxLinkDepth = 1000;

/// A chain of more than kMaxLinkDepth links, refused by Universe::link() or
/// found by Universe::checkLinkDepth(). head() tells a caller which node to
/// blame without parsing the message.
class VDBSHADE_HOST_API LinkDepthError : public HostError
{
public:
    LinkDepthError(const std::string& message, const Node* head) : HostError(message), mHead(head) {}

    /// The node at the top of the chain: the target of the refused link,
    /// or the node found heading one.
    const Node* head() const { return mHead; }

private:
    const Node* mHead;
};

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

    // The same by declaration index (NodeType::paramIndex), for a caller
    // that has looked the parameter up already. Throw HostError on an index
    // out of range or a value of the wrong type.
    void setInt(Node* node, int index, int32_t value);
    void setFloat(Node* node, int index, float value);
    void setBool(Node* node, int index, bool value);
    void setRGB(Node* node, int index, RGB value);
    void setVector(Node* node, int index, Vector value);
    void setString(Node* node, int index, std::string_view value);

    /// Restores a parameter's default.
    void resetParam(Node* node, std::string_view param);

    /// Links a float or RGB parameter to another node's output. Throws
    /// HostError when the output can't feed the parameter or the link
    /// closes a cycle, and LinkDepthError (headed by the target) when the
    /// source heads a chain of kMaxLinkDepth links already. Takes time
    /// linear in the nodes and links below the source.
    void link(Node* target, std::string_view param, Node* source);
    void link(Node* target, int index, Node* source);
    void unlink(Node* target, std::string_view param);

    /// Whether a node of output type `output` can feed a parameter of
    /// type `param`.
    static bool canFeed(uint8_t output, ParamType param);

    /// Throws LinkDepthError naming the first node, in creation order,
    /// that heads a chain of more than kMaxLinkDepth links. Links made from
    /// the top of a chain down each look short to link() as they are made;
    /// this measures the whole graph, in time linear in its nodes and links.
    void checkLinkDepth() const;

    /// Brings every node to the Ready state: Initialize where it has not
    /// run, then Update where it has not run since the last change. Throws
    /// LinkDepthError (checkLinkDepth), before any node starts, when a
    /// chain of links is longer than kMaxLinkDepth.
    void update();
    /// Finishes one node, or all of them; a finished node is initialised
    /// again by the next update().
    void finish(Node* node);
    void finishAll();

    /// Evaluates a node at a shading point; thread-safe. The node must be
    /// Ready; otherwise result and closures stay as they are.
    void evaluate(const Node* node, ShaderGlobals& sg) const;

    // The node's methods, called as they stand, whatever its state: for the
    // tests and the fuzzer, which call a node's methods out of order to see
    // what it does when a renderer does so. update() and finish() are the
    // lifecycle a renderer follows.
    void callInitialize(Node* node);
    void callUpdate(Node* node);
    void callFinish(Node* node);
    void callEvaluate(Node* node, ShaderGlobals& sg) const;

    struct Plugin; ///< a loaded plug-in's library (internal.h)

private:
    /// The declaration index of parameter @a param; throws HostError. Every
    /// lookup of a parameter by name that may fail goes through it.
    int indexOf(const Node* node, std::string_view param) const;
    /// Throws HostError unless @a index is one of @a node's parameters.
    static void checkIndex(const Node* node, int index);
    /// The value slot of parameter @a index, checked to be of type @a type.
    ParamValue& slotAt(Node* node, int index, ParamType type);
    void touch(Node* node);

    std::vector<std::unique_ptr<Plugin>> mPlugins;
    std::vector<std::unique_ptr<NodeType>> mTypes;
    std::vector<std::unique_ptr<Node>> mNodes;
    std::unordered_map<std::string, Node*> mByName; ///< mNodes by name
    uint64_t mSerial;
};

// ---------------------------------------------------------------------------
// Read access to a node, for the renderer side and the tests. An index is a
// declaration index (NodeType::paramIndex) and must be in range.
// ---------------------------------------------------------------------------

VDBSHADE_HOST_API const std::string& nodeName(const Node* node);
VDBSHADE_HOST_API const NodeType& nodeTypeOf(const Node* node);
/// The declaration of a node's parameter, null when it has none; @a index,
/// when given, receives its declaration index.
VDBSHADE_HOST_API const ParamDecl* paramDecl(const Node* node, std::string_view param, int* index = nullptr);
/// A parameter's value as the node's Update sees it (a string's str points
/// into the node, until the value changes).
VDBSHADE_HOST_API const ParamValue& paramValue(const Node* node, int index);
/// A string parameter's text.
VDBSHADE_HOST_API const std::string& paramString(const Node* node, int index);
/// The node linked to a parameter, or null.
VDBSHADE_HOST_API const Node* paramLink(const Node* node, int index);
/// Whatever the node keeps with AiNodeSetLocalData.
VDBSHADE_HOST_API void* nodeLocalData(const Node* node);

/// Makes a ShaderGlobals for a point and a ray type, with nothing set.
VDBSHADE_HOST_API ShaderGlobals makeShaderGlobals(Vector position, uint32_t rayType = RAY_CAMERA);

/// Formats a parameter value as text (floats in the shortest form that reads
/// back as the same float; RGB as "r g b").
VDBSHADE_HOST_API std::string formatValue(ParamType type, const ParamValue& value);

} // namespace vdbshade::host
