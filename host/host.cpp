// The renderer stand-in: plug-in loading, node instances, parameters, links,
// the node lifecycle, closures, log and the memory account.

#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace vdbshade::host {

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

namespace {

// Function-local statics are built on first use, so code that logs during static initialisation
// finds the mutex ready.
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

// Touch the sink only with logMutex held. An empty sink means that messages go to stderr.
LogSink& currentSink()
{
    static LogSink sink;
    return sink;
}

// Set by AiMsgFatal and kept until resetRenderFailed. It is atomic because it is read and written
// without the log mutex.
std::atomic<bool> gRenderFailed{false};

// The node whose method the host is running on this thread, so that the
// memory account can say who took a block.
thread_local const Node* tCurrentNode = nullptr;

// Scopes nest: each restores the node it found, so the outer node is charged again once an inner
// call returns. Initialize, Update and Finish run inside one. Evaluate opens none, so a block
// taken there goes to whatever scope is open around it, or to no node.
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

const char* severityName(Severity severity)
{
    switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Fatal: return "fatal";
    }
    return "unknown";
}

// Returns the sink it replaces, so that the caller can put it back later, as LogCapture does.
LogSink setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

// The sink runs with the log mutex held, so messages from several threads arrive one at a time.
// The mutex isn't recursive: a sink must not call logMessage or setLogSink itself.
void logMessage(Severity severity, const std::string& text)
{
    std::lock_guard<std::mutex> lock(logMutex());
    if (currentSink()) {
        currentSink()(severity, text);
        return;
    }
    // Written as it stands: the text is data, never a format.
    std::fputs(severityName(severity), stderr);
    std::fputs(": ", stderr);
    // Written by length, so a null byte inside the text doesn't cut the message short.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

// The installed sink holds a pointer to this object, so the object must stay at its address until
// it is destroyed. Captures may nest if they are destroyed in reverse order, since each puts back
// the sink it found.
LogCapture::LogCapture()
{
    mPrevious = setLogSink([this](Severity severity, const std::string& text) {
        // Taken while logMessage already holds the log mutex. Code that holds mMutex must
        // therefore never log, or the two locks would be taken in opposite orders.
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.push_back({severity, text});
    });
}

LogCapture::~LogCapture()
{
    // setLogSink waits for the log mutex, so a message being delivered finishes first and none
    // reaches this object afterwards.
    setLogSink(std::move(mPrevious));
}

std::vector<LogMessage> LogCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

std::vector<std::string> LogCapture::texts(Severity severity) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    for (const LogMessage& m : mMessages)
        if (m.severity == severity) out.push_back(m.text);
    return out;
}

std::size_t LogCapture::count(Severity severity) const
{
    return texts(severity).size();
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.clear();
}

bool renderFailed()
{
    return gRenderFailed.load();
}

void resetRenderFailed()
{
    gRenderFailed.store(false);
}

// ---------------------------------------------------------------------------
// Memory account
// ---------------------------------------------------------------------------

namespace {

struct Account
{
    std::mutex mutex;
    // Keyed by block address. An entry lives from AiMalloc_func to the matching AiFree_func, so
    // whatever is left here is still held by a plug-in.
    std::unordered_map<const void*, Allocation> blocks;
    // Calls to AiFree_func with an address that has no entry in blocks.
    std::size_t badFrees = 0;
    // Counts successful allocations and doesn't go down when blocks are freed.
    std::size_t total = 0;
    // How many of the coming AiMalloc_func calls are still to return null.
    int failNext = 0;
};

Account& account()
{
    // Never destroyed: plug-ins may give blocks back from static destructors.
    static Account* a = new Account;
    return *a;
}

// Builds text such as "64 bytes taken at a.cpp:12 in Update by node 'smoke'". The node part is
// left out when the block was taken outside any node scope.
std::string describe(const Allocation& a)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes", a.size);
    std::string out = buf;
    out += " taken at " + a.file + ":" + std::to_string(a.line) + " in " + a.method;
    if (!a.node.empty()) out += " by node '" + a.node + "'";
    return out;
}

// Plug-ins may pass null for text, and building a std::string from null is undefined.
const char* orEmpty(const char* s)
{
    return s ? s : "";
}

} // namespace

std::size_t MemoryAccount::outstanding()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().blocks.size();
}

std::size_t MemoryAccount::outstandingBytes()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    std::size_t n = 0;
    for (const auto& kv : account().blocks) n += kv.second.size;
    return n;
}

// Returns copies in no particular order, so callers can log or filter them without holding the
// account mutex.
std::vector<Allocation> MemoryAccount::blocks()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    std::vector<Allocation> out;
    for (const auto& kv : account().blocks) out.push_back(kv.second);
    return out;
}

std::size_t MemoryAccount::badFrees()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().badFrees;
}

std::size_t MemoryAccount::totalAllocations()
{
    std::lock_guard<std::mutex> lock(account().mutex);
    return account().total;
}

// Replaces any count still pending. With n = 2 the next two AiMalloc_func calls return null and
// the third allocates again; 0 switches the failures off.
void MemoryAccount::failNextAllocations(int n)
{
    std::lock_guard<std::mutex> lock(account().mutex);
    account().failNext = n;
}

// Works on a copy so that the account mutex is free while the sink runs. The blocks are only
// reported: they stay allocated and stay in the account.
std::size_t MemoryAccount::reportLeaks()
{
    const std::vector<Allocation> out = blocks();
    for (const Allocation& a : out) logMessage(Severity::Error, "memory leak: " + describe(a));
    return out.size();
}

// ---------------------------------------------------------------------------
// Types and values
// ---------------------------------------------------------------------------

const char* typeName(uint8_t typeCode)
{
    // Callers also pass ParamType values cast to uint8_t, so the numbers of that enum must agree
    // with the TYPE_ codes.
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

// The index returned is also the position of the parameter in a node's values, strings and links,
// which createNode sizes to match params. It is -1 when no parameter has the name.
int NodeType::paramIndex(std::string_view param) const
{
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == param) return static_cast<int>(i);
    return -1;
}

ShaderGlobals makeShaderGlobals(Vector position, uint32_t rayType)
{
    ShaderGlobals sg;
    // Zeroes everything not set below, closures included, so the AiShaderGlobalsSet calls add
    // their flags to an empty set.
    std::memset(&sg, 0, sizeof sg);
    sg.rayType = rayType;
    sg.position = position;
    return sg;
}

std::string formatValue(ParamType type, const ParamValue& value)
{
    char buf[128];
    switch (type) {
    case ParamType::Int: std::snprintf(buf, sizeof buf, "%" PRId32, value.i); break;
    case ParamType::Bool: return value.b ? "true" : "false";
    // Nine significant digits are enough to read back the same float; 0.1f prints as 0.100000001.
    case ParamType::Float: std::snprintf(buf, sizeof buf, "%.9g", double(value.flt)); break;
    case ParamType::RGB:
        std::snprintf(buf, sizeof buf, "%.9g %.9g %.9g", double(value.rgb.r), double(value.rgb.g),
                      double(value.rgb.b));
        break;
    case ParamType::Vector:
        std::snprintf(buf, sizeof buf, "%.9g %.9g %.9g", double(value.vec.x), double(value.vec.y),
                      double(value.vec.z));
        break;
    case ParamType::String: return value.str ? value.str : "";
    }
    return buf;
}

} // namespace vdbshade::host

// What Parameters declares into: the node type being registered.
struct ParamList
{
    // Borrowed: registerNodeTypes owns the type and keeps it alive while Parameters runs.
    vdbshade::host::NodeType* type;
    std::string error; ///< first declaration fault, if any
};

namespace vdbshade::host {

namespace {

// Shared by the AiNodeParam functions. A fault is stored in the list instead of thrown, since
// plug-in code is on the stack here; registerNodeTypes throws it once Parameters has returned.
// After the first fault, later declarations are ignored, so the message names the first cause.
void declare(ParamList* list, int32_t reserved, const char* name, ParamType type, ParamValue def,
             const char* defString = nullptr)
{
    if (!list || !list->type) return;
    if (!list->error.empty()) return;
    if (!name || !*name) {
        list->error = "a parameter without a name";
        return;
    }
    if (reserved != -1) {
        list->error = std::string("parameter '") + name + "' declared with " + std::to_string(reserved) +
                      " as its second argument instead of -1";
        return;
    }
    // paramIndex returns the first match, so a second parameter of the same name could never be
    // reached by name.
    if (list->type->paramIndex(name) >= 0) {
        list->error = std::string("parameter '") + name + "' declared twice";
        return;
    }
    ParamDecl decl;
    decl.name = name;
    decl.type = type;
    decl.defaultValue = def;
    if (type == ParamType::String) decl.defaultString = orEmpty(defString);
    list->type->params.push_back(std::move(decl));
}

// String defaults point into their declaration; fixed once the vector of
// declarations no longer grows.
void pinStringDefaults(NodeType& type)
{
    // Moving a short string can move its characters too, so a pointer taken while params was still
    // growing could be left dangling. Nothing may be added to params after this.
    for (ParamDecl& d : type.params)
        if (d.type == ParamType::String) d.defaultValue.str = d.defaultString.c_str();
}

} // namespace

// ---------------------------------------------------------------------------
// Universe
// ---------------------------------------------------------------------------

struct Universe::Plugin
{
    std::string path;
    void* handle = nullptr;
    // Also runs when loadPlugin throws after opening the library, so a rejected plug-in is
    // unloaded again.
    ~Plugin()
    {
        if (handle) dlclose(handle);
    }
};

Universe::Universe()
{
    static std::atomic<uint64_t> next{1};
    // Serials start at 1, because AiMalloc_func records 0 for a block taken outside any universe.
    mSerial = next++;
}

Universe::~Universe()
{
    // Must come before the leak check: Finish is the last chance for nodes to give their blocks
    // back, and what they free there is not a leak.
    finishAll();
    // Blocks that this universe's nodes took and never gave back; another
    // universe's nodes may have the same names.
    std::vector<Allocation> leaks;
    for (const Allocation& a : MemoryAccount::blocks())
        if (a.universe == mSerial) leaks.push_back(a);
    for (const Allocation& a : leaks) logMessage(Severity::Error, "memory leak: " + describe(a));
    // The order matters: nodes point to their types, and the types point to method tables supplied
    // by the plug-ins, so the libraries are unloaded last.
    mNodes.clear();
    mTypes.clear();
    mPlugins.clear();
}

void Universe::loadPlugin(const std::string& path)
{
    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    // Clears any earlier error, so the text read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
    // RTLD_LOCAL keeps the symbols of one plug-in from resolving references in another, which
    // matters as all of them export the same entry name.
    plugin->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin->handle) {
        const char* why = dlerror();
        throw HostError("cannot load plug-in '" + path + "': " + (why ? why : "unknown error"));
    }
    dlerror();
    void* symbol = dlsym(plugin->handle, NODE_LOADER_SYMBOL);
    if (!symbol) {
        throw HostError("'" + path + "' is not a node plug-in: it has no " NODE_LOADER_SYMBOL " entry");
    }
    NodeLoaderFunc loader = nullptr;
    static_assert(sizeof loader == sizeof symbol, "function and object pointers differ in size");
    // Copies the bits because a direct cast from an object pointer to a function pointer is only
    // conditionally supported in C++. The assertion above guards the sizes.
    std::memcpy(&loader, &symbol, sizeof loader);
    registerNodeTypes(loader, path);
    // Kept only after registration has succeeded. Until then the local pointer owns the library,
    // and an exception closes it.
    mPlugins.push_back(std::move(plugin));
}

void Universe::registerNodeTypes(NodeLoaderFunc loader, const std::string& path)
{
    // Ask for node types until the plug-in says no; register nothing unless
    // every one of them is sound.
    constexpr int32_t kMaxNodeTypes = 4096;
    std::vector<std::unique_ptr<NodeType>> types;
    for (int32_t index = 0;; ++index) {
        // Ends the loop for a loader that never says no; indices 0 to 4095 are asked.
        if (index == kMaxNodeTypes)
            throw HostError("plug-in '" + path + "' announces more than " +
                            std::to_string(kMaxNodeTypes) + " node types");
        NodeEntry entry;
        // Cleared on every round, so a field the loader leaves alone reads as null or zero and
        // fails the checks below.
        std::memset(&entry, 0, sizeof entry);
        if (!loader(index, &entry)) break;

        const std::string where = "plug-in '" + path + "', node type " + std::to_string(index);
        if (!entry.name || !*entry.name) throw HostError(where + ": no name");
        const std::string name = entry.name;
        const std::string at = where + " ('" + name + "')";
        // Must come before strcmp and before the text goes into a message, as both read up to the
        // terminator and would run past the fixed array without one.
        if (std::memchr(entry.version, '\0', sizeof entry.version) == nullptr)
            throw HostError(at + ": version text is not terminated");
        if (std::strcmp(entry.version, RENDERER_INTERFACE_VERSION) != 0)
            throw HostError(at + ": written for interface version \"" + std::string(entry.version) +
                            "\", this renderer implements \"" RENDERER_INTERFACE_VERSION "\"");
        if (entry.nodeType != NODE_TYPE_SHADER)
            throw HostError(at + ": node kind " + std::to_string(entry.nodeType) +
                            " is not a shader (" + std::to_string(NODE_TYPE_SHADER) + ")");
        // Bool and string outputs are refused. The functions that read a linked result handle
        // these four types, and the RGB one takes whatever is left in its default case as an rgb.
        switch (entry.outputType) {
        case TYPE_INT:
        case TYPE_FLOAT:
        case TYPE_RGB:
        case TYPE_VECTOR: break;
        default:
            throw HostError(at + ": unknown output type " + std::to_string(entry.outputType));
        }
        // Checked once here, so the lifecycle and evaluation calls can use the slots without
        // testing them. The table is not copied; it has to stay valid as long as the type is
        // registered.
        const NodeMethods* m = entry.methods;
        if (!m || !m->commonMethods || !m->shaderMethods || !m->commonMethods->Parameters ||
            !m->commonMethods->Initialize || !m->commonMethods->Update ||
            !m->commonMethods->Finish || !m->shaderMethods->Evaluate)
            throw HostError(at + ": a method slot is empty");
        // Looks only at types registered earlier. Those of this plug-in are not in mTypes yet, so
        // the loop after it compares them with each other.
        if (nodeType(name))
            throw HostError(at + ": a node type of that name is already registered (from '" +
                            nodeType(name)->plugin + "')");
        for (const auto& t : types)
            if (t->name == name) throw HostError(at + ": the plug-in announces this name twice");

        auto type = std::make_unique<NodeType>();
        type->name = name;
        type->outputType = entry.outputType;
        type->methods = m;
        type->plugin = path;
        types.push_back(std::move(type));
    }

    // Parameters, once per type, before any instance exists.
    for (auto& type : types) {
        ParamList list{type.get(), {}};
        type->methods->commonMethods->Parameters(&list);
        if (!list.error.empty())
            throw HostError("plug-in '" + path + "', node type '" + type->name + "': " + list.error);
        // Done after Parameters has returned, when the list of declarations is complete.
        pinStringDefaults(*type);
    }

    // Reached only when every type has passed, so a throw above leaves mTypes as it was. Nodes
    // point at the NodeType objects, which stay in place when this vector grows, since it moves
    // only the owning pointers.
    for (auto& type : types) mTypes.push_back(std::move(type));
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

// Throws HostError on an unknown type, an empty name or a name already in use. The new node holds
// the default values, has no links and does not run plug-in code until update.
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
    n->universe = this;
    n->type = type;
    n->name = std::string(name);
    n->values.resize(type->params.size());
    n->strings.resize(type->params.size());
    n->links.assign(type->params.size(), nullptr);
    for (std::size_t i = 0; i < type->params.size(); ++i) {
        const ParamDecl& d = type->params[i];
        n->values[i] = d.defaultValue;
        if (d.type == ParamType::String) {
            n->strings[i] = d.defaultString;
            // The value must point to the node's own copy, not to the declaration's text. The
            // strings vector is not resized after this, so the pointer holds until that one string
            // is assigned again.
            n->values[i].str = n->strings[i].c_str();
        }
    }
    mByName.emplace(n->name, n.get());
    mNodes.push_back(std::move(n));
    // The universe keeps ownership. The pointer stays valid as mNodes grows, since the node itself
    // does not move.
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

// The common check of the setters: a null node, an unknown name or a different type throws before
// anything is changed. The index goes out through a pointer that may be null, for callers that
// also need the link or string at that position.
ParamValue& Universe::slotFor(Node* n, std::string_view param, ParamType type, int* index)
{
    if (!n) throw HostError("no node given");
    const int i = n->type->paramIndex(param);
    if (i < 0)
        throw HostError("node '" + n->name + "' (" + n->type->name + ") has no parameter '" +
                        std::string(param) + "'");
    const ParamType declared = n->type->params[i].type;
    if (declared != type)
        throw HostError("parameter '" + std::string(param) + "' of node '" + n->name + "' is " +
                        typeName(uint8_t(declared)) + ", not " + typeName(uint8_t(type)));
    if (index) *index = i;
    return n->values[i];
}

// Makes the next update call Update on the node again. A Ready node can still be evaluated before
// that: it then reads the new parameter value, but whatever it prepared in its last Update is
// still the old.
void Universe::touch(Node* n)
{
    n->dirty = true;
}

// An int given to a float parameter is converted, so 3 is stored as 3.0f; above 16777216 not every
// int has an exact float. A null node gives index -1 and falls through to slotFor, which throws.
void Universe::setInt(Node* n, std::string_view param, int32_t value)
{
    const int i = n ? n->type->paramIndex(param) : -1;
    if (i >= 0 && n->type->params[i].type == ParamType::Float) {
        setFloat(n, param, float(value));
        return;
    }
    slotFor(n, param, ParamType::Int, nullptr).i = value;
    touch(n);
}

void Universe::setFloat(Node* n, std::string_view param, float value)
{
    int i = 0;
    slotFor(n, param, ParamType::Float, &i).flt = value;
    // A link takes precedence over the stored value on evaluation, so the new value would have no
    // effect if the link stayed.
    n->links[i] = nullptr;
    touch(n);
}

void Universe::setBool(Node* n, std::string_view param, bool value)
{
    // Stored as exactly 0 or 1.
    slotFor(n, param, ParamType::Bool, nullptr).b = value ? 1 : 0;
    touch(n);
}

void Universe::setRGB(Node* n, std::string_view param, RGB value)
{
    int i = 0;
    slotFor(n, param, ParamType::RGB, &i).rgb = value;
    n->links[i] = nullptr;
    touch(n);
}

void Universe::setVector(Node* n, std::string_view param, Vector value)
{
    // There is no link to drop here: canFeed lets only float and RGB parameters be linked.
    slotFor(n, param, ParamType::Vector, nullptr).vec = value;
    touch(n);
}

void Universe::setString(Node* n, std::string_view param, std::string_view value)
{
    int i = 0;
    ParamValue& slot = slotFor(n, param, ParamType::String, &i);
    // The new string is built before the old one is overwritten, so the value may be a view of the
    // parameter's present text. The assignment can move the characters, hence the pointer is set
    // again below.
    n->strings[i] = std::string(value);
    slot.str = n->strings[i].c_str();
    touch(n);
}

void Universe::resetParam(Node* n, std::string_view param)
{
    if (!n) throw HostError("no node given");
    const int i = n->type->paramIndex(param);
    if (i < 0)
        throw HostError("node '" + n->name + "' has no parameter '" + std::string(param) + "'");
    const ParamDecl& d = n->type->params[i];
    // For a string this copies the pointer into the declaration, which is replaced below by one to
    // the node's own copy.
    n->values[i] = d.defaultValue;
    n->links[i] = nullptr;
    if (d.type == ParamType::String) {
        n->strings[i] = d.defaultString;
        n->values[i].str = n->strings[i].c_str();
    }
    touch(n);
}

// Tells which outputs a parameter accepts. A pair added here also needs its conversion in
// AiShaderEvalParamFuncFlt or AiShaderEvalParamFuncRGB, which read the result by the output type
// of the source.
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
    // Done leaves the path empty; Reached and TooDeep leave it as it stood, for path() to read.
    enum Result { Done, Reached, TooDeep };

    /// Walks from @a from until @a target (if given) is reached, or a chain
    /// of more than @a maxLinks links is found. The links must not make a
    /// cycle already.
    Result from(const Node* from, const Node* target, int maxLinks)
    {
        // Starts a new path but keeps the known heights. They are right only while no link
        // changes, so a walk must not outlive an edit of the links.
        mPath.assign(1, Step{from, 0});
        while (!mPath.empty()) {
            Step& step = mPath.back();
            // Tested as soon as a node is entered, before its links are followed. A null target
            // never matches, which turns the walk into a pure depth check.
            if (step.node == target) return Reached;
            // A path of n nodes has n - 1 links: with maxLinks = 2, three nodes pass and a fourth
            // is too deep.
            if (mPath.size() > std::size_t(maxLinks) + 1) return TooDeep;
            const std::vector<Node*>& links = step.node->links;
            while (step.next < links.size() && (!links[step.next] || mHeight.count(links[step.next]))) ++step.next;
            if (step.next < links.size()) {
                // The position is advanced before the push, because push_back may move the steps
                // and leave the reference dangling.
                const Node* next = links[step.next++];
                mPath.push_back(Step{next, 0});
                continue;
            }
            // By now every linked node has a height. A node without links gets 0; one whose
            // sources have heights 0 and 2 gets 3.
            int height = 0;
            for (const Node* l : links)
                if (l) height = std::max(height, mHeight[l] + 1);
            // Catches depth that the path length can't show, as nodes already measured are skipped
            // and not pushed. With maxLinks = 3, a node linked to one of height 3 gets 4 and is
            // refused here.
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

// Checks everything before changing anything, so a refused link leaves the target as it was.
// Linking a node to itself is refused as a cycle, since the walk starts at its target.
void Universe::link(Node* target, std::string_view param, Node* source)
{
    if (!target || !source) throw HostError("link: no node given");
    const int i = target->type->paramIndex(param);
    if (i < 0)
        throw HostError("node '" + target->name + "' (" + target->type->name +
                        ") has no parameter '" + std::string(param) + "'");
    const ParamType type = target->type->params[i].type;
    if (!canFeed(source->type->outputType, type)) {
        std::string expected = type == ParamType::Float ? "a float or int output"
                               : type == ParamType::RGB ? "an rgb, vector, float or int output"
                                                        : "nothing: it cannot be linked";
        throw HostError("cannot link '" + source->name + "' (" + typeName(source->type->outputType) +
                        " output) to parameter '" + std::string(param) + "' of node '" +
                        target->name + "' (" + typeName(uint8_t(type)) + "): it takes " + expected);
    }
    // A link from source into target closes a cycle when target already
    // feeds source, directly or through other nodes; it makes a chain too
    // deep when source heads one of kMaxLinkDepth links already.
    LinkWalk walk;
    // One less than the limit, because the new link adds one on top of the source's chain. With a
    // limit of 3, a source heading 2 links is accepted and one heading 3 is refused.
    switch (walk.from(source, target, kMaxLinkDepth - 1)) {
    case LinkWalk::Reached: {
        // If b already takes its input from a, linking b to a parameter of a gives "a <- b <- a".
        std::string chain = target->name;
        for (const Node* p : walk.path()) chain += " <- " + p->name;
        throw HostError("linking '" + source->name + "' to '" + target->name + "." +
                        std::string(param) + "' would make a cycle: " + chain);
    }
    case LinkWalk::TooDeep:
        throw HostError("linking '" + source->name + "' to '" + target->name + "." + std::string(param) +
                        "' would make a chain of more than " + std::to_string(kMaxLinkDepth) + " links");
    case LinkWalk::Done: break;
    }
    // Replaces any earlier link. The stored value stays underneath and counts again after unlink.
    target->links[i] = source;
    touch(target);
}

void Universe::unlink(Node* target, std::string_view param)
{
    if (!target) throw HostError("unlink: no node given");
    const int i = target->type->paramIndex(param);
    if (i < 0)
        throw HostError("node '" + target->name + "' has no parameter '" + std::string(param) + "'");
    target->links[i] = nullptr;
    touch(target);
}

void Universe::callInitialize(Node* n)
{
    CurrentNodeScope scope(n);
    n->type->methods->commonMethods->Initialize(n);
    // Set after the call returns. The node can't be evaluated yet, since evaluation requires
    // Ready, which only callUpdate sets.
    n->state = Node::State::Initialized;
    n->dirty = true;
}

void Universe::callUpdate(Node* n)
{
    CurrentNodeScope scope(n);
    // Hands over the stored values as an array in declaration order. For a linked parameter this
    // is the value stored in the node, not the result of its source, which exists only at a
    // shading point.
    n->type->methods->commonMethods->Update(n, reinterpret_cast<ParamValues*>(n->values.data()));
    n->state = Node::State::Ready;
    n->dirty = false;
}

void Universe::callFinish(Node* n)
{
    CurrentNodeScope scope(n);
    n->type->methods->commonMethods->Finish(n);
    // Back to Created, so a later update starts the node again with Initialize.
    n->state = Node::State::Created;
    n->dirty = true;
}

void Universe::callEvaluate(Node* n, ShaderGlobals& sg) const
{
    n->type->methods->shaderMethods->Evaluate(n, &sg);
}

void Universe::update()
{
    // Links made from the top of a chain down can't be measured as they are
    // made; a chain too deep would overflow the stack of the evaluation that
    // follows its links, so it is refused before any node starts.
    LinkWalk walk;
    // One walk serves all nodes, so each chain is measured once and later nodes find the heights
    // below them ready.
    for (const auto& n : mNodes)
        if (walk.from(n.get(), nullptr, kMaxLinkDepth) == LinkWalk::TooDeep)
            throw HostError("node '" + n->name + "' heads a chain of more than " + std::to_string(kMaxLinkDepth) +
                            " links");
    // Every new node is initialised before any node is updated. Both loops follow creation order,
    // not the links, so an Update can't rely on a linked node having been updated before it.
    for (const auto& n : mNodes)
        if (n->state == Node::State::Created) callInitialize(n.get());
    for (const auto& n : mNodes)
        if (n->state != Node::State::Ready || n->dirty) callUpdate(n.get());
}

void Universe::finish(Node* n)
{
    // A node that was never started, or is finished already, is left alone, so Finish runs once
    // for each Initialize.
    if (n && n->state != Node::State::Created) callFinish(n);
}

void Universe::finishAll()
{
    for (const auto& n : mNodes) finish(n.get());
}

// Leaves the shading point untouched when the node is null or not Ready, so a caller sees whatever
// it put there.
void Universe::evaluate(const Node* n, ShaderGlobals& sg) const
{
    if (!n || n->state != Node::State::Ready) return;
    n->type->methods->shaderMethods->Evaluate(const_cast<Node*>(n), &sg);
}

} // namespace vdbshade::host

// ---------------------------------------------------------------------------
// Renderer operations imported by plug-ins
// ---------------------------------------------------------------------------

using namespace vdbshade::host;

namespace {

// Reports through the log instead of throwing, as the callers are C functions entered from
// plug-ins. On failure the index is not written and the caller returns a neutral value.
const ParamDecl* findParam(const Node* node, const char* name, ParamType type, const char* op, int* index)
{
    if (!node || !name) {
        logMessage(Severity::Error, std::string(op) + ": no node or no parameter name given");
        return nullptr;
    }
    const int i = node->type->paramIndex(name);
    if (i < 0 || node->type->params[i].type != type) {
        logMessage(Severity::Error, std::string(op) + ": node '" + node->name + "' has no " +
                                        typeName(uint8_t(type)) + " parameter '" + name + "'");
        return nullptr;
    }
    *index = i;
    return &node->type->params[i];
}

// Out of line and cold, so that the check that runs for every parameter of
// every sample stays a few instructions without a stack frame.
[[gnu::noinline, gnu::cold]] void reportBadIndex(const Node* node, int32_t index, ParamType type,
                                                 const char* op)
{
    logMessage(Severity::Error, std::string(op) + ": node '" + (node ? node->name : "") +
                                    "' has no " + typeName(uint8_t(type)) + " parameter at index " +
                                    std::to_string(index));
}

inline bool checkIndex(const Node* node, int32_t index, ParamType type, const char* op)
{
    // The range is tested before the index is used on params, which has as many entries as values.
    if (node && index >= 0 && std::size_t(index) < node->values.size() &&
        node->type->params[index].type == type)
        return true;
    reportBadIndex(node, index, type, op);
    return false;
}

// Evaluates the node linked to a parameter at the same shading point, into
// @a sub; the caller's shading point keeps its own result and closures. The
// callers read only the field of sub.result that the source wrote: copying
// the whole union out would read back more than the node just stored.
void evaluateLink(const ShaderGlobals* sg, const Node* source, ShaderGlobals& sub)
{
    sub = *sg;
    std::memset(&sub.result, 0, sizeof sub.result);
    // Clears the flags copied from the caller, so the source starts with no closures. Those it
    // sets stay in the sub point and are dropped with it.
    sub.closures = 0;
    // A source that isn't Ready leaves the zeroed result, so the link reads as 0 or black.
    if (source->state == Node::State::Ready)
        source->type->methods->shaderMethods->Evaluate(const_cast<Node*>(source), &sub);
}

} // namespace

extern "C" {

void AiNodeParamFlt(ParamList* params, int32_t reserved, const char* name, float def)
{
    ParamValue v;
    // The value is a union copied as a whole; clearing it first leaves no undefined bytes beside
    // the member that is set.
    std::memset(&v, 0, sizeof v);
    v.flt = def;
    vdbshade::host::declare(params, reserved, name, ParamType::Float, v);
}

void AiNodeParamInt(ParamList* params, int32_t reserved, const char* name, int32_t def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.i = def;
    vdbshade::host::declare(params, reserved, name, ParamType::Int, v);
}

void AiNodeParamBool(ParamList* params, int32_t reserved, const char* name, uint8_t def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.b = def ? 1 : 0;
    vdbshade::host::declare(params, reserved, name, ParamType::Bool, v);
}

void AiNodeParamRGB(ParamList* params, int32_t reserved, const char* name, float r, float g, float b)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.rgb = RGB{r, g, b};
    vdbshade::host::declare(params, reserved, name, ParamType::RGB, v);
}

void AiNodeParamStr(ParamList* params, int32_t reserved, const char* name, const char* def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    // The pointer in the value is still null here. The text is copied into the declaration, with
    // null taken as empty, and pinStringDefaults sets the pointer later.
    vdbshade::host::declare(params, reserved, name, ParamType::String, v, def);
}

// The text belongs to the node: it holds until the parameter is set or reset, or the node is
// destroyed. On failure the result is an empty string, not null.
const char* AiNodeGetStr(const Node* node, const char* name)
{
    int i = 0;
    if (!findParam(node, name, ParamType::String, "AiNodeGetStr", &i)) return "";
    return node->strings[i].c_str();
}

int32_t AiNodeGetInt(const Node* node, const char* name)
{
    int i = 0;
    if (!findParam(node, name, ParamType::Int, "AiNodeGetInt", &i)) return 0;
    return node->values[i].i;
}

void AiNodeSetLocalData(Node* node, void* data)
{
    // The host only keeps the pointer. It does not free or clear it, not even after Finish, so the
    // memory behind it is the plug-in's to give back.
    if (node) node->localData = data;
}

void* AiNodeGetLocalData(const Node* node)
{
    return node ? node->localData : nullptr;
}

float AiShaderEvalParamFuncFlt(ShaderGlobals* sg, const Node* node, int32_t index)
{
    if (!checkIndex(node, index, ParamType::Float, "AiShaderEvalParamFuncFlt")) return 0.0f;
    // A link wins over the stored value. Evaluating the source may come back into this function
    // for its own links, with one more ShaderGlobals on the stack per level; the depth check in
    // update bounds that.
    if (const Node* source = node->links[index]) {
        ShaderGlobals sub;
        evaluateLink(sg, source, sub);
        // The result is a union, so it is read as the type the source wrote and then converted: an
        // int 3 becomes 3.0f.
        return source->type->outputType == TYPE_INT ? float(sub.result.i) : sub.result.flt;
    }
    return node->values[index].flt;
}

RGB AiShaderEvalParamFuncRGB(ShaderGlobals* sg, const Node* node, int32_t index)
{
    if (!checkIndex(node, index, ParamType::RGB, "AiShaderEvalParamFuncRGB")) return RGB{0, 0, 0};
    if (const Node* source = node->links[index]) {
        ShaderGlobals sub;
        evaluateLink(sg, source, sub);
        const ShaderResult& r = sub.result;
        switch (source->type->outputType) {
        // A single number is spread over the three channels, so 0.5 becomes a grey of 0.5, 0.5,
        // 0.5.
        case TYPE_FLOAT: return RGB{r.flt, r.flt, r.flt};
        case TYPE_INT: return RGB{float(r.i), float(r.i), float(r.i)};
        case TYPE_VECTOR: return RGB{r.vec.x, r.vec.y, r.vec.z};
        default: return r.rgb;
        }
    }
    return node->values[index].rgb;
}

void AiShaderGlobalsSetVolumeAttenuation(ShaderGlobals* sg, RGB value)
{
    sg->volumeAttenuation = value;
    // The flag marks the value as set, which tells a black closure from none at all.
    sg->closures |= CLOSURE_ATTENUATION;
}

void AiShaderGlobalsSetVolumeEmission(ShaderGlobals* sg, RGB value)
{
    sg->volumeEmission = value;
    sg->closures |= CLOSURE_EMISSION;
}

void AiShaderGlobalsSetVolumeScattering(ShaderGlobals* sg, RGB value, float phase)
{
    sg->volumeScattering = value;
    sg->volumePhase = phase;
    sg->closures |= CLOSURE_SCATTERING;
}

void AiMsgError(const char* text)
{
    logMessage(Severity::Error, orEmpty(text));
}

void AiMsgWarning(const char* text)
{
    logMessage(Severity::Warning, orEmpty(text));
}

void AiMsgFatal(const char* text)
{
    // Set before logging, so a sink that asks renderFailed sees it already. The function then
    // returns to the plug-in; nothing is stopped here.
    gRenderFailed.store(true);
    logMessage(Severity::Fatal, orEmpty(text));
}

void* AiMalloc_func(size_t size, const char* file, int line, const char* method)
{
    Account& a = account();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.failNext > 0) {
        --a.failNext;
        return nullptr;
    }
    // A request for 0 bytes still gets a distinct block, so null means failure and nothing else.
    // The account records the size asked for, 0.
    void* block = std::malloc(size ? size : 1);
    if (!block) return nullptr;
    // The text is copied, so a leak can still be described after the node is destroyed or the
    // plug-in that passed the file name is unloaded.
    Allocation rec{block, size, orEmpty(file), line, orEmpty(method),
                   tCurrentNode ? tCurrentNode->name : std::string(),
                   tCurrentNode && tCurrentNode->universe ? tCurrentNode->universe->serial() : 0};
    a.blocks.emplace(block, std::move(rec));
    ++a.total;
    return block;
}

void AiFree_func(void* block, const char* file, int line, const char* method)
{
    if (!block) return;
    Account& a = account();
    std::unique_lock<std::mutex> lock(a.mutex);
    auto it = a.blocks.find(block);
    if (it == a.blocks.end()) {
        // Never given out, or given back already: freeing it again would
        // corrupt the heap, so it is only reported.
        ++a.badFrees;
        // The sink may itself query the memory account, which would deadlock if the mutex were
        // still held.
        lock.unlock();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", block);
        logMessage(Severity::Error, std::string("AiFree_func: block ") + buf +
                                        " was not taken from the allocator or was given back twice (at " +
                                        orEmpty(file) + ":" + std::to_string(line) + " in " +
                                        orEmpty(method) + ")");
        return;
    }
    // The entry has to go before the memory does. Were the block freed first, another thread could
    // be given the same address while the old entry still stood, and its new block would not be
    // recorded.
    a.blocks.erase(it);
    lock.unlock();
    std::free(block);
}

} // extern "C"
