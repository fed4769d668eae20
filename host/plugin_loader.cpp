// Plug-in loading: the library opened, NodeLoader asked for its node types,
// each entry checked, and every type's parameters declared, before anything
// is registered.

#include "internal.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

namespace vdbshade::host {

namespace {

/// Node types a plug-in may announce; a loader that never says no stops here.
constexpr int32_t kMaxNodeTypes = 4096;

/// Opens the library at @a path into @a plugin and finds its NodeLoader.
NodeLoaderFunc openPlugin(const std::string& path, Universe::Plugin& plugin)
{
    plugin.path = path;
    // A FIFO or a device would block the load, or feed it for ever; a path
    // that does not exist is left to dlopen, which searches for bare names.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw HostError("cannot load plug-in '" + path + "': not a regular file");
    dlerror();
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin.handle) {
        const char* why = dlerror();
        throw HostError("cannot load plug-in '" + path + "': " + (why ? why : "unknown error"));
    }
    dlerror();
    void* symbol = dlsym(plugin.handle, NODE_LOADER_SYMBOL);
    if (!symbol) {
        throw HostError("'" + path + "' is not a node plug-in: it has no " NODE_LOADER_SYMBOL " entry");
    }
    NodeLoaderFunc loader = nullptr;
    static_assert(sizeof loader == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&loader, &symbol, sizeof loader);
    return loader;
}

/// Checks what NodeLoader answered for @a index on its own: a name, the
/// interface version, a shader with a known output type, every method slot
/// filled. Answers the text that names the entry in further messages.
std::string checkEntry(const NodeEntry& entry, const std::string& path, int32_t index)
{
    const std::string where = "plug-in '" + path + "', node type " + std::to_string(index);
    if (!entry.name || !*entry.name) throw HostError(where + ": no name");
    const std::string at = where + " ('" + std::string(entry.name) + "')";
    if (std::memchr(entry.version, '\0', sizeof entry.version) == nullptr)
        throw HostError(at + ": version text is not terminated");
    if (std::strcmp(entry.version, RENDERER_INTERFACE_VERSION) != 0)
        throw HostError(at + ": written for interface version \"" + std::string(entry.version) +
                        "\", this renderer implements \"" RENDERER_INTERFACE_VERSION "\"");
    if (entry.nodeType != NODE_TYPE_SHADER)
        throw HostError(at + ": node kind " + std::to_string(entry.nodeType) + " is not a shader (" +
                        std::to_string(NODE_TYPE_SHADER) + ")");
    switch (entry.outputType) {
    case TYPE_INT:
    case TYPE_FLOAT:
    case TYPE_RGB:
    case TYPE_VECTOR: break;
    default: throw HostError(at + ": unknown output type " + std::to_string(entry.outputType));
    }
    const NodeMethods* m = entry.methods;
    if (!m || !m->commonMethods || !m->shaderMethods || !m->commonMethods->Parameters ||
        !m->commonMethods->Initialize || !m->commonMethods->Update || !m->commonMethods->Finish ||
        !m->shaderMethods->Evaluate)
        throw HostError(at + ": a method slot is empty");
    return at;
}

// String defaults point into their declaration; fixed once the vector of
// declarations no longer grows.
void pinStringDefaults(NodeType& type)
{
    for (ParamDecl& d : type.params)
        if (d.type == ParamType::String) d.defaultValue.str = d.defaultString.c_str();
}

/// Runs the type's Parameters method, once, before any instance exists.
void declareParameters(NodeType& type, const std::string& path)
{
    ParamList list{&type, {}};
    type.methods->commonMethods->Parameters(&list);
    if (!list.error.empty())
        throw HostError("plug-in '" + path + "', node type '" + type.name + "': " + list.error);
    pinStringDefaults(type);
}

} // namespace

Universe::Plugin::~Plugin()
{
    if (handle) dlclose(handle);
}

void declareParam(ParamList* list, int32_t reserved, const char* name, ParamType type, ParamValue def,
                  const char* defString)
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

void Universe::loadPlugin(const std::string& path)
{
    auto plugin = std::make_unique<Plugin>();
    const NodeLoaderFunc loader = openPlugin(path, *plugin);
    registerNodeTypes(loader, path);
    mPlugins.push_back(std::move(plugin));
}

void Universe::registerNodeTypes(NodeLoaderFunc loader, const std::string& path)
{
    // Ask for node types until the plug-in says no; register nothing unless
    // every one of them is sound.
    std::vector<std::unique_ptr<NodeType>> types;
    for (int32_t index = 0;; ++index) {
        if (index == kMaxNodeTypes)
            throw HostError("plug-in '" + path + "' announces more than " + std::to_string(kMaxNodeTypes) +
                            " node types");
        NodeEntry entry;
        std::memset(&entry, 0, sizeof entry);
        if (!loader(index, &entry)) break;

        const std::string at = checkEntry(entry, path, index);
        const std::string name = entry.name;
        if (nodeType(name))
            throw HostError(at + ": a node type of that name is already registered (from '" +
                            nodeType(name)->plugin + "')");
        for (const auto& t : types)
            if (t->name == name) throw HostError(at + ": the plug-in announces this name twice");

        auto type = std::make_unique<NodeType>();
        type->name = name;
        type->outputType = entry.outputType;
        type->methods = entry.methods;
        type->plugin = path;
        types.push_back(std::move(type));
    }

    for (auto& type : types) declareParameters(*type, path);

    for (auto& type : types) mTypes.push_back(std::move(type));
}

} // namespace vdbshade::host
