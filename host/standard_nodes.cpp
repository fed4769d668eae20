/*
 * Supplies two float shaders, one mapping a number between ranges and one multiplying two numbers,
 * through the same loader interface that plug-ins use. Registration asks the loader for rising
 * indices until it answers 0, then runs each type's Parameters method. Evaluation reads its float
 * inputs through the renderer operations, which follow links, and writes the float result. The
 * index enums must match the order of declaration, since parameters are read by position.
 */
#include "standard_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vdbshade::host {

// Input 5 from 0..10 to 100..200 gives t = 0.5 and answers 150. Clamping limits t, not the result,
// so a reversed output range works too.
float remapRange(float input, float inMin, float inMax, float outMin, float outMax, bool clamp)
{
    float t;
    // Equal input bounds would divide by zero, so they act as a step: with both at 3, input 2
    // gives t = 0 and input 3 gives 1.
    if (inMax != inMin) t = (input - inMin) / (inMax - inMin);
    else t = std::isnan(input) ? input : (input < inMin ? 0.0f : 1.0f);
    if (clamp) t = t > 0.0f ? std::min(t, 1.0f) : 0.0f; // NaN too: the low end
    return outMin + t * (outMax - outMin);
}

namespace {

// Parameter indices, in declaration order.
enum RangeParam { kInput, kInputMin, kInputMax, kOutputMin, kOutputMax, kClamp };
enum MultiplyParam { kInput1, kInput2 };

void rangeParameters(ParamList* params)
{
    AiNodeParamFlt(params, -1, "input", 0.0f);
    AiNodeParamFlt(params, -1, "input_min", 0.0f);
    AiNodeParamFlt(params, -1, "input_max", 1.0f);
    AiNodeParamFlt(params, -1, "output_min", 0.0f);
    AiNodeParamFlt(params, -1, "output_max", 1.0f);
    AiNodeParamBool(params, -1, "clamp", 0);
}

void rangeEvaluate(Node* node, ShaderGlobals* sg)
{
    // Every parameter but clamp may be linked, so all are evaluated here.
    const float input = AiShaderEvalParamFuncFlt(sg, node, kInput);
    const float inMin = AiShaderEvalParamFuncFlt(sg, node, kInputMin);
    const float inMax = AiShaderEvalParamFuncFlt(sg, node, kInputMax);
    const float outMin = AiShaderEvalParamFuncFlt(sg, node, kOutputMin);
    const float outMax = AiShaderEvalParamFuncFlt(sg, node, kOutputMax);
    const bool clamp = paramValue(node, kClamp).b != 0;
    sg->result.flt = remapRange(input, inMin, inMax, outMin, outMax, clamp);
}

void multiplyParameters(ParamList* params)
{
    AiNodeParamFlt(params, -1, "input1", 1.0f);
    AiNodeParamFlt(params, -1, "input2", 1.0f);
}

void multiplyEvaluate(Node* node, ShaderGlobals* sg)
{
    const float a = AiShaderEvalParamFuncFlt(sg, node, kInput1);
    const float b = AiShaderEvalParamFuncFlt(sg, node, kInput2);
    sg->result.flt = a * b;
}

// Registration refuses an empty method slot, so methods with no work still need a function.
void nothing(Node*) {}
void nothingToUpdate(Node*, ParamValues*) {}

const CommonMethods kRangeCommon{rangeParameters, nothing, nothingToUpdate, nothing};
const ShaderMethods kRangeShader{rangeEvaluate};
const NodeMethods kRangeMethods{&kRangeCommon, &kRangeShader};
const CommonMethods kMultiplyCommon{multiplyParameters, nothing, nothingToUpdate, nothing};
const ShaderMethods kMultiplyShader{multiplyEvaluate};
const NodeMethods kMultiplyMethods{&kMultiplyCommon, &kMultiplyShader};

uint8_t standardNodeLoader(int32_t index, NodeEntry* entry)
{
    const NodeMethods* methods = nullptr;
    const char* name = nullptr;
    switch (index) {
    case 0: name = kRangeNodeType; methods = &kRangeMethods; break;
    case 1: name = kMultiplyNodeType; methods = &kMultiplyMethods; break;
    default: return 0;
    }
    entry->nodeType = NODE_TYPE_SHADER;
    entry->outputType = TYPE_FLOAT;
    entry->name = name;
    entry->methods = methods;
    // The version must be terminated and equal the host's text exactly, or checkEntry throws.
    std::strncpy(entry->version, RENDERER_INTERFACE_VERSION, sizeof entry->version - 1);
    entry->version[sizeof entry->version - 1] = '\0';
    return 1;
}

} // namespace

void addStandardNodes(Universe& universe)
{
    // The origin stands where a plug-in's path would, in messages and in each type's record. A
    // second call on the same universe throws, as the names are taken.
    universe.registerNodeTypes(standardNodeLoader, kStandardNodesOrigin);
}

} // namespace vdbshade::host
