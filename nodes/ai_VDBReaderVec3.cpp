// VDBGridReaderVec3_ai: reads one vec3s grid; writes a vector x, y, z, sampled
// trilinearly at the shading point. See ai_VDBReaderCommon.h.

#include "ai_VDBReaderCommon.h"
#include "node_methods.h"

namespace {

// Allocation sites recorded in the renderer's memory account; kept fixed so
// that leak reports read the same from one build to the next.
const vdbshade::reader::AllocationSite kSite = {"ai_VDBReaderVec3.cpp", 26, 61};

void Initialize(Node* node)
{
    vdbshade::reader::Initialize<openvdb::Vec3SGrid>(node, kSite);
}

void Finish(Node* node)
{
    vdbshade::reader::Finish(node, kSite);
}

void Evaluate(Node* node, ShaderGlobals* sg)
{
    vdbshade::reader::Evaluate<openvdb::Vec3SGrid>(node, sg);
}

const CommonMethods kCommonMethods = {VDBGridReaderParameters, Initialize, EmptyNodeMethod, Finish};
const ShaderMethods kShaderMethods = {Evaluate};

} // namespace

const NodeMethods VDBGridReaderVec3Methods = {&kCommonMethods, &kShaderMethods};
