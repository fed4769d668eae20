// The node universe: node types and instances, parameter values, the node
// lifecycle, and read access to a node. The links between nodes are in
// link_graph.cpp.

#include "internal.h"

#include <atomic>
#include <charconv>
#include <cstring>

namespace vdbshade::host {

namespace {

// The node whose method the host is running on this thread, so that the
// memory account can say who took a block.
thread_local const Node* tCurrentNode = nullptr;

// Restoring the previous node, rather than null, lets scopes nest, and the destructor does so even
// when the node's method throws. A copy would restore a second time, hence the deleted operations.
class CurrentNodeScope
{
public:
    explicit CurrentNodeScope(const Node* node) : mPrevious(tCurrentNode) { tCurrentNode = node; }
    ~CurrentNodeScope() { tCurrentNode = mPrevious; }
    CurrentNodeScope(const CurrentNodeScope&) = delete;
    CurrentNodeScope& operator=(const CurrentNodeScope&) = delete;

private:
    const Node* mPrevious;
};

} // namespace

// Set during Initialize, Update and Finish; evaluation opens no scope of its own.
const Node* currentNode()
{
    return tCurrentNode;
}

const char* typeName(uint8_t typeCode)
{
    switch (typeCode) {
    case TYPE_INT: return "int";
    case TYPE_BOOL: return "bool";
    case TYPE_FLOAT: return "float";
    case TYPE_RGB: return "rgb";
    case TYPE_VECTOR: return "vector";
    case TYPE_STRING: return "string";
    }
    return "unknown";
}

// The position answered also indexes a node's inputs, values and strings. Names are unique within
// a type, because declareParam refuses a repeat, so the first match is the only one.
int NodeType::paramIndex(std::string_view param) const
{
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == param) return static_cast<int>(i);
    return -1;
}

ShaderGlobals makeShaderGlobals(Vector position, uint32_t rayType)
{
    ShaderGlobals sg;
    // Zeroing leaves no closures set and the result at zero, so a shader that writes nothing
    // leaves a defined answer.
    std::memset(&sg, 0, sizeof sg);
    sg.rayType = rayType;
    sg.position = position;
    return sg;
}

namespace {

/// The shortest text that reads back as the same float: 0.1, not 0.100000001.
std::string shortest(float x)
{
    // Ample for the shortest form of a float: -1.1754944e-38 takes 14 characters. The error code
    // is therefore not read.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    return std::string(buf, end);
}

} // namespace

std::string formatValue(ParamType type, const ParamValue& value)
{
    switch (type) {
    case ParamType::Int: return std::to_string(value.i);
    case ParamType::Bool: return value.b ? "true" : "false";
    case ParamType::Float: return shortest(value.flt);
    case ParamType::RGB: return shortest(value.rgb.r) + " " + shortest(value.rgb.g) + " " + shortest(value.rgb.b);
    case ParamType::Vector: return shortest(value.vec.x) + " " + shortest(value.vec.y) + " " + shortest(value.vec.z);
    case ParamType::String: return value.str ? value.str : "";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Universe
// ---------------------------------------------------------------------------

Universe::Universe()
{
    // Atomic, so universes made on different threads get different serials. Counting starts at 1
    // because the memory account uses 0 for blocks without an owner.
    static std::atomic<uint64_t> next{1};
    mSerial = next++;
}

Universe::~Universe()
{
    // Finish runs first, so that nodes can give their blocks back before leaks are counted.
    finishAll();
    // Blocks that this universe's nodes took and never gave back; another
    // universe's nodes may have the same names.
    std::vector<Allocation> leaks;
    for (const Allocation& a : MemoryAccount::blocks())
        if (a.universe == mSerial) leaks.push_back(a);
    for (const Allocation& a : leaks) logMessage(Severity::Error, "memory leak: " + describe(a));
    // Nodes point to types, and types point to method tables inside the libraries. The plug-ins go
    // last, since destroying them closes those libraries.
    mNodes.clear();
    mTypes.clear();
    mPlugins.clear();
}

const NodeType* Universe::nodeType(std::string_view name) const
{
    for (const auto& t : mTypes)
        if (t->name == name) return t.get();
    return nullptr;
}

std::vector<const NodeType*> Universe::nodeTypes() const
{
    std::vector<const NodeType*> out;
    for (const auto& t : mTypes) out.push_back(t.get());
    return out;
}

// Runs no plug-in code: Initialize waits for update(). Every refusal comes before the node is
// stored, so an unknown type or a duplicate name leaves the universe as it was.
Node* Universe::createNode(std::string_view typeName, std::string_view name)
{
    const NodeType* type = nodeType(typeName);
    if (!type) {
        std::string known;
        for (const auto& t : mTypes) known += (known.empty() ? "" : ", ") + t->name;
        throw HostError("unknown node type '" + std::string(typeName) + "' (known: " +
                        (known.empty() ? "none" : known) + ")");
    }
    if (name.empty()) throw HostError("a node needs a name");
    if (node(name)) throw HostError("a node named '" + std::string(name) + "' already exists");

    auto n = std::make_unique<Node>();
    // Kept on the node itself, so that evaluating it or a link to it need not go through the type.
    n->evaluateMethod = type->methods->shaderMethods->Evaluate;
    n->outputType = type->outputType;
    n->universe = this;
    n->type = type;
    n->name = std::string(name);
    // The three arrays run parallel to the type's parameters, and one index serves them all.
    n->inputs.resize(type->params.size());
    n->values.resize(type->params.size());
    n->strings.resize(type->params.size());
    for (std::size_t i = 0; i < type->params.size(); ++i) {
        const ParamDecl& d = type->params[i];
        n->inputs[i].type = d.type;
        n->values[i] = d.defaultValue;
        if (d.type == ParamType::String) {
            n->strings[i] = d.defaultString;
            // The value must point to the node's own string, not to the declaration's; whoever
            // changes the string must set this pointer again.
            n->values[i].str = n->strings[i].c_str();
        }
    }
    // The map holds a plain pointer to the heap object, which stays put when mNodes grows or takes
    // ownership below.
    mByName.emplace(n->name, n.get());
    mNodes.push_back(std::move(n));
    return mNodes.back().get();
}

Node* Universe::node(std::string_view name) const
{
    const auto it = mByName.find(std::string(name));
    return it == mByName.end() ? nullptr : it->second;
}

std::vector<Node*> Universe::nodes() const
{
    std::vector<Node*> out;
    for (const auto& n : mNodes) out.push_back(n.get());
    return out;
}

// Throws for an unknown name, where paramDecl answers null, so the setters can use the index
// without testing it.
int Universe::indexOf(const Node* n, std::string_view param) const
{
    if (!n) throw HostError("no node given");
    const int i = n->type->paramIndex(param);
    if (i < 0)
        throw HostError("node '" + n->name + "' (" + n->type->name + ") has no parameter '" +
                        std::string(param) + "'");
    return i;
}

void Universe::checkIndex(const Node* n, int i)
{
    // One bound covers inputs and strings too, as createNode gives all three arrays the same
    // length.
    if (i < 0 || std::size_t(i) >= n->values.size())
        throw HostError("node '" + n->name + "' (" + n->type->name + ") has no parameter number " +
                        std::to_string(i));
}

// Every check is made before the slot is handed out, so a setter that throws has changed nothing,
// and after it returns the setter may use the node and index freely.
ParamValue& Universe::slotAt(Node* n, int i, ParamType type)
{
    if (!n) throw HostError("no node given");
    checkIndex(n, i);
    const ParamDecl& decl = n->type->params[std::size_t(i)];
    if (decl.type != type)
        throw HostError("parameter '" + decl.name + "' of node '" + n->name + "' is " +
                        typeName(uint8_t(decl.type)) + ", not " + typeName(uint8_t(type)));
    return n->values[std::size_t(i)];
}

// Only marks the node: its state stays as it is, and the next update() runs Update again. Nodes
// that it feeds are not marked.
void Universe::touch(Node* n)
{
    n->dirty = true;
}

// The setters by name find the index and pass it to the setters by index, which do the checking
// and the write.
void Universe::setInt(Node* n, std::string_view param, int32_t value)
{
    setInt(n, indexOf(n, param), value);
}

void Universe::setFloat(Node* n, std::string_view param, float value)
{
    setFloat(n, indexOf(n, param), value);
}

void Universe::setBool(Node* n, std::string_view param, bool value)
{
    setBool(n, indexOf(n, param), value);
}

void Universe::setRGB(Node* n, std::string_view param, RGB value)
{
    setRGB(n, indexOf(n, param), value);
}

void Universe::setVector(Node* n, std::string_view param, Vector value)
{
    setVector(n, indexOf(n, param), value);
}

void Universe::setString(Node* n, std::string_view param, std::string_view value)
{
    setString(n, indexOf(n, param), value);
}

void Universe::setInt(Node* n, int i, int32_t value)
{
    // A float parameter takes an int, so 3 is stored as 3.0. The type is read here before slotAt
    // has checked anything, hence the tests for null and range; a bad node or index falls through
    // to slotAt, which throws. Ints beyond 2^24 may round: 16777217 becomes 16777216.
    if (n && i >= 0 && std::size_t(i) < n->values.size() && n->type->params[std::size_t(i)].type == ParamType::Float) {
        setFloat(n, i, float(value));
        return;
    }
    slotAt(n, i, ParamType::Int).i = value;
    touch(n);
}

void Universe::setFloat(Node* n, int i, float value)
{
    slotAt(n, i, ParamType::Float).flt = value;
    // Evaluation prefers a link to the stored value, so without this the new value would have no
    // effect. Only float and RGB parameters can be linked, which is why the other setters leave
    // the link alone.
    n->inputs[std::size_t(i)].link = nullptr;
    touch(n);
}

void Universe::setBool(Node* n, int i, bool value)
{
    slotAt(n, i, ParamType::Bool).b = value ? 1 : 0;
    touch(n);
}

void Universe::setRGB(Node* n, int i, RGB value)
{
    slotAt(n, i, ParamType::RGB).rgb = value;
    n->inputs[std::size_t(i)].link = nullptr;
    touch(n);
}

void Universe::setVector(Node* n, int i, Vector value)
{
    slotAt(n, i, ParamType::Vector).vec = value;
    touch(n);
}

void Universe::setString(Node* n, int i, std::string_view value)
{
    ParamValue& slot = slotAt(n, i, ParamType::String);
    n->strings[std::size_t(i)] = std::string(value);
    // Assigning may move the characters, so the pointer is taken afresh after each change.
    slot.str = n->strings[std::size_t(i)].c_str();
    touch(n);
}

void Universe::resetParam(Node* n, std::string_view param)
{
    const int i = indexOf(n, param);
    const ParamDecl& d = n->type->params[i];
    // For a string this copies a pointer to the declaration's text, which is replaced below by one
    // to the node's own copy.
    n->values[i] = d.defaultValue;
    n->inputs[i].link = nullptr;
    if (d.type == ParamType::String) {
        n->strings[i] = d.defaultString;
        n->values[i].str = n->strings[i].c_str();
    }
    touch(n);
}

void Universe::callInitialize(Node* n)
{
    CurrentNodeScope scope(n);
    n->type->methods->commonMethods->Initialize(n);
    // Reached only if Initialize returns; after an exception the node still counts as Created, and
    // a later update() tries again.
    n->state = Node::State::Initialized;
    n->dirty = true;
}

void Universe::callUpdate(Node* n)
{
    CurrentNodeScope scope(n);
    // Update sees the stored values. For a linked parameter that is the constant underneath, not
    // the output of the source.
    n->type->methods->commonMethods->Update(n, reinterpret_cast<ParamValues*>(n->values.data()));
    n->state = Node::State::Ready;
    n->dirty = false;
}

void Universe::callFinish(Node* n)
{
    CurrentNodeScope scope(n);
    n->type->methods->commonMethods->Finish(n);
    // Back to Created, so a later update() initialises the node again and a second finish() does
    // nothing.
    n->state = Node::State::Created;
    n->dirty = true;
}

// Does not look at the state, unlike evaluate(): the caller must know that the node is Ready.
void Universe::callEvaluate(Node* n, ShaderGlobals& sg) const
{
    n->evaluateMethod(n, &sg);
}

void Universe::update()
{
    // Links made from the top of a chain down can't be measured as they are
    // made; a chain too deep would overflow the stack of the evaluation that
    // follows its links, so it is refused before any node starts.
    checkLinkDepth();
    // A separate pass, so every node is initialised before the first Update runs. Both passes
    // follow the order of creation, not the links.
    for (const auto& n : mNodes)
        if (n->state == Node::State::Created) callInitialize(n.get());
    // A node that is Ready and unchanged is skipped, so repeated calls cost only the depth check
    // and these scans.
    for (const auto& n : mNodes)
        if (n->state != Node::State::Ready || n->dirty) callUpdate(n.get());
}

void Universe::finish(Node* n)
{
    if (n && n->state != Node::State::Created) callFinish(n);
}

void Universe::finishAll()
{
    for (const auto& n : mNodes) finish(n.get());
}

void Universe::evaluate(const Node* n, ShaderGlobals& sg) const
{
    // The shading point is left untouched for a null node or one not yet updated, so the caller
    // sees whatever it put there.
    if (__builtin_expect(!n || n->state != Node::State::Ready, 0)) return;
    n->evaluateMethod(const_cast<Node*>(n), &sg);
}

// ---------------------------------------------------------------------------
// Read access
// ---------------------------------------------------------------------------

const std::string& nodeName(const Node* n)
{
    return n->name;
}

const NodeType& nodeTypeOf(const Node* n)
{
    return *n->type;
}

// For an unknown name the answer is null and the index, if asked for, is -1.
const ParamDecl* paramDecl(const Node* n, std::string_view param, int* index)
{
    const int i = n->type->paramIndex(param);
    if (index) *index = i;
    return i < 0 ? nullptr : &n->type->params[std::size_t(i)];
}

// The index must be in range, as for the two accessors below; nothing is tested here. Answers the
// stored constant even when the parameter is linked.
const ParamValue& paramValue(const Node* n, int index)
{
    return n->values[std::size_t(index)];
}

// Empty for a parameter of another type, since each parameter has a string entry but only string
// parameters fill it.
const std::string& paramString(const Node* n, int index)
{
    return n->strings[std::size_t(index)];
}

const Node* paramLink(const Node* n, int index)
{
    return n->inputs[std::size_t(index)].link;
}

void* nodeLocalData(const Node* n)
{
    return n->localData;
}

} // namespace vdbshade::host
