// The plug-in's one exported entry and its table of node types.

#include "node_methods.h"

#include <cstdio>

namespace {

struct NodeTableRow
{
    const char* name;
    uint8_t outputType;
    const NodeMethods* methods;
};

// Index order is what NodeLoader answers; it is part of the interface.
const NodeTableRow kNodeTable[] = {
    {"VDBVolumeShaderSimple_ai", TYPE_RGB, &VDBVolumeShaderSimpleMethods},
    {"VDBGridReaderScalar_ai", TYPE_FLOAT, &VDBGridReaderScalarMethods},
    {"VDBGridReaderVec3_ai", TYPE_VECTOR, &VDBGridReaderVec3Methods},
    {"VDBGridReaderInt_ai", TYPE_INT, &VDBGridReaderIntMethods},
    {"VDBBlackbody_ai", TYPE_RGB, &VDBBlackbodyMethods},
};
constexpr int32_t kNodeCount = static_cast<int32_t>(sizeof(kNodeTable) / sizeof(kNodeTable[0]));
static_assert(kNodeCount == 5, "the library provides five node types");

} // namespace

extern "C" PLUGIN_EXPORT uint8_t NodeLoader(int32_t index, NodeEntry* entry)
{
    if (index < 0 || index >= kNodeCount) return 0;
    const NodeTableRow& row = kNodeTable[index];
    entry->methods = row.methods;
    entry->outputType = row.outputType;
    entry->name = row.name;
    entry->nodeType = NODE_TYPE_SHADER;
    // The interface version is the whole format: it holds no conversion.
    std::sprintf(entry->version, RENDERER_INTERFACE_VERSION);
    return 1;
}
