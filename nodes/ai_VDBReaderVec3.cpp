// VDBGridReaderVec3_ai: placeholder until the grid handle lands.
#include "ai_VDBReaderCommon.h"
#include "node_methods.h"

namespace {

void Evaluate(Node*, ShaderGlobals* sg)
{
    sg->result = ShaderResult{};
}

const CommonMethods kCommonMethods = {VDBGridReaderParameters, EmptyNodeMethod, EmptyNodeMethod, EmptyNodeMethod};
const ShaderMethods kShaderMethods = {Evaluate};

} // namespace

const NodeMethods VDBGridReaderVec3Methods = {&kCommonMethods, &kShaderMethods};
