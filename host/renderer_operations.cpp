// The renderer operations that plug-ins import (renderer_api.h): the whole
// boundary between a plug-in and the host. Each operation checks what the
// plug-in hands it and answers through the universe's storage, the log or
// the memory account.

#include "internal.h"

#include <cstring>

using namespace vdbshade::host;

namespace {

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
// every sample stays a few instructions without a stack frame. Answers the
// zero value that the evaluation returns, so that the caller jumps here and
// shares no return path with the value it reads.
template <typename T>
[[gnu::noinline, gnu::cold]] T reportBadIndex(const Node* node, int32_t index, ParamType type, const char* op)
{
    logMessage(Severity::Error, std::string(op) + ": node '" + (node ? node->name : "") +
                                    "' has no " + typeName(uint8_t(type)) + " parameter at index " +
                                    std::to_string(index));
    return T{};
}

/// The input record of parameter @a index when it is of type @a type, else
/// null (the caller reports it, out of line).
inline const Node::Input* inputAt(const Node* node, int32_t index, ParamType type)
{
    if (!node || uint32_t(index) >= node->inputs.size()) return nullptr;
    const Node::Input& in = node->inputs[uint32_t(index)];
    return in.type == type ? &in : nullptr;
}

// Evaluates the node linked to a parameter at the caller's shading point,
// into @a sub, which holds the point's ray type, position and renderer data
// and nothing else: the caller keeps its own result and closures, and the
// source starts from none. Only those fields of the caller's point are read:
// a copy of the whole point reads, in wide loads, fields that the caller has
// just written one by one, and waits for those stores to land.
inline void evaluateLink(const ShaderGlobals* sg, const Node* source, ShaderGlobals& sub)
{
    std::memset(&sub, 0, sizeof sub);
    sub.rayType = sg->rayType;
    sub.position = sg->position;
    sub.rendererData = sg->rendererData;
    if (source->state == Node::State::Ready) source->evaluateMethod(const_cast<Node*>(source), &sub);
}

// The linked cases, out of line, so that the unlinked parameter's path
// needs no stack frame. The callers read only the field of sub.result that
// the source wrote: copying the whole union out would read back more than
// the node just stored.
[[gnu::noinline]] float evaluateLinkedFlt(const ShaderGlobals* sg, const Node* source)
{
    ShaderGlobals sub;
    evaluateLink(sg, source, sub);
    return source->outputType == TYPE_INT ? float(sub.result.i) : sub.result.flt;
}

[[gnu::noinline]] RGB evaluateLinkedRGB(const ShaderGlobals* sg, const Node* source)
{
    ShaderGlobals sub;
    evaluateLink(sg, source, sub);
    const ShaderResult& r = sub.result;
    switch (source->outputType) {
    case TYPE_FLOAT: return RGB{r.flt, r.flt, r.flt};
    case TYPE_INT: return RGB{float(r.i), float(r.i), float(r.i)};
    case TYPE_VECTOR: return RGB{r.vec.x, r.vec.y, r.vec.z};
    default: return r.rgb;
    }
}

} // namespace

extern "C" {

void AiNodeParamFlt(ParamList* params, int32_t reserved, const char* name, float def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.flt = def;
    declareParam(params, reserved, name, ParamType::Float, v);
}

void AiNodeParamInt(ParamList* params, int32_t reserved, const char* name, int32_t def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.i = def;
    declareParam(params, reserved, name, ParamType::Int, v);
}

void AiNodeParamBool(ParamList* params, int32_t reserved, const char* name, uint8_t def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.b = def ? 1 : 0;
    declareParam(params, reserved, name, ParamType::Bool, v);
}

void AiNodeParamRGB(ParamList* params, int32_t reserved, const char* name, float r, float g, float b)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    v.rgb = RGB{r, g, b};
    declareParam(params, reserved, name, ParamType::RGB, v);
}

void AiNodeParamStr(ParamList* params, int32_t reserved, const char* name, const char* def)
{
    ParamValue v;
    std::memset(&v, 0, sizeof v);
    declareParam(params, reserved, name, ParamType::String, v, def);
}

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
    if (node) node->localData = data;
}

void* AiNodeGetLocalData(const Node* node)
{
    return node ? node->localData : nullptr;
}

float AiShaderEvalParamFuncFlt(ShaderGlobals* sg, const Node* node, int32_t index)
{
    const Node::Input* in = inputAt(node, index, ParamType::Float);
    if (__builtin_expect(!in, 0))
        return reportBadIndex<float>(node, index, ParamType::Float, "AiShaderEvalParamFuncFlt");
    if (__builtin_expect(in->link != nullptr, 0)) return evaluateLinkedFlt(sg, in->link);
    return node->values[uint32_t(index)].flt;
}

RGB AiShaderEvalParamFuncRGB(ShaderGlobals* sg, const Node* node, int32_t index)
{
    const Node::Input* in = inputAt(node, index, ParamType::RGB);
    if (__builtin_expect(!in, 0))
        return reportBadIndex<RGB>(node, index, ParamType::RGB, "AiShaderEvalParamFuncRGB");
    if (__builtin_expect(in->link != nullptr, 0)) return evaluateLinkedRGB(sg, in->link);
    const RGB& value = node->values[uint32_t(index)].rgb;
    return RGB{value.r, value.g, value.b};
}

void AiShaderGlobalsSetVolumeAttenuation(ShaderGlobals* sg, RGB value)
{
    sg->volumeAttenuation = value;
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
    logNodeMessage(Severity::Error, text);
}

void AiMsgWarning(const char* text)
{
    logNodeMessage(Severity::Warning, text);
}

void AiMsgFatal(const char* text)
{
    markRenderFailed();
    logNodeMessage(Severity::Fatal, text);
}

void* AiMalloc_func(size_t size, const char* file, int line, const char* method)
{
    return accountAllocate(size, file, line, method);
}

void AiFree_func(void* block, const char* file, int line, const char* method)
{
    accountFree(block, file, line, method);
}

} // extern "C"
