// VDBBlackbody_ai: the colour of a black body at a temperature in kelvin.
//
// Parameters, in declaration order (the order is the index in ParamValues and
// in parameter evaluation):
//   0 temperature       float  0.0        evaluated per sample, may be linked
//   1 eyeAdoptation     float  3.0        colour raised to 1/eyeAdoptation
//   2 physicalIntensity float  0.1        weight of the T^4 law
//   3 clampOut          bool   true       clamp to clampOutValue
//   4 clampOutValue     rgb    (1, 1, 1)  upper bounds of R, G, B
//
// Local data: one 10000-entry table (120000 bytes) from the renderer's
// allocator. Update fills it from parameters 1 to 4, so a change to them
// takes effect at the next Update; Evaluate only picks an entry: no
// allocation, no spectral work, no lock.

#include "blackbody_lut.h"
#include "node_methods.h"

#include <cstring>

namespace {

constexpr const char* kUnit = "ai_blackbody.cpp";

enum Param : int32_t {
    kTemperature = 0,
    kEyeAdoptation,
    kPhysicalIntensity,
    kClampOut,
    kClampOutValue,
};

void Parameters(ParamList* params)
{
    AiNodeParamFlt(params, -1, "temperature", 0.0f);
    AiNodeParamFlt(params, -1, "eyeAdoptation", 3.0f);
    AiNodeParamFlt(params, -1, "physicalIntensity", 0.1f);
    AiNodeParamBool(params, -1, "clampOut", 1);
    AiNodeParamRGB(params, -1, "clampOutValue", 1.0f, 1.0f, 1.0f);
}

void Initialize(Node* node)
{
    void* lut = AiMalloc_func(vdbshade::kBlackbodyLutBytes, kUnit, __LINE__, "Initialize");
    // Black until the first Update, rather than whatever the memory held.
    if (lut) std::memset(lut, 0, vdbshade::kBlackbodyLutBytes);
    AiNodeSetLocalData(node, lut);
}

void Update(Node* node, ParamValues* values)
{
    float* lut = static_cast<float*>(AiNodeGetLocalData(node));
    if (!lut) {
        AiMsgError("[VDB][BB]: Unable to get LUT!");
        return;
    }
    vdbshade::BuildBlackbodyLut(lut, ParamValuesFlt(values, kEyeAdoptation),
                                ParamValuesFlt(values, kPhysicalIntensity),
                                ParamValuesBool(values, kClampOut) != 0,
                                ParamValuesRGB(values, kClampOutValue));
}

void Finish(Node* node)
{
    void* lut = AiNodeGetLocalData(node);
    if (!lut) return;
    AiFree_func(lut, kUnit, __LINE__, "Finish");
    AiNodeSetLocalData(node, nullptr);
}

// Whole kelvins, truncated toward zero: below 0 and NaN give entry 0, 9999
// and above (infinity included) give the last entry.
int32_t EntryIndex(float kelvin)
{
    if (!(kelvin >= 0.0f)) return 0;
    if (kelvin >= float(vdbshade::kBlackbodyLutSize - 1)) return vdbshade::kBlackbodyLutSize - 1;
    return static_cast<int32_t>(kelvin);
}

void Evaluate(Node* node, ShaderGlobals* sg)
{
    const float* lut = static_cast<const float*>(AiNodeGetLocalData(node));
    if (!lut) return;
    const float kelvin = AiShaderEvalParamFuncFlt(sg, node, kTemperature);
    const float* entry = lut + 3 * EntryIndex(kelvin);
    sg->result.rgb = RGB{entry[0], entry[1], entry[2]};
}

const CommonMethods kCommonMethods = {Parameters, Initialize, Update, Finish};
const ShaderMethods kShaderMethods = {Evaluate};

} // namespace

const NodeMethods VDBBlackbodyMethods = {&kCommonMethods, &kShaderMethods};
