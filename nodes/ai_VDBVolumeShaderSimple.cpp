// VDBVolumeShaderSimple_ai: turns a density into the volume closures of the
// shading point.
//
// Parameters, in declaration order (the order is the evaluation index):
//   0 Density               float  1.0
//   1 LightAbsorptionColor  rgb    (1, 1, 1)   shadow rays: attenuation colour
//   2 BeautyAbsorptionColor rgb    (1, 1, 1)   other rays: attenuation colour
//   3 DiffuseColor          rgb    (0, 0, 0)   scattering colour
//   4 AmbientColor          rgb    (0, 0, 0)   emission colour
//   5 ScatteringPhase       float  0.0         handed on with the scattering
//   6 DensityBeautyMult     float  1.0
//   7 DensityLightMult      float  1.0
//   8 DiffuseMult           float  1.0
//   9 AmbientMult           float  1.0
//
// Density is evaluated first on every ray, so a linked grid reader runs once
// per sample. Shadow rays evaluate only the shadow parameters; every other
// ray sets attenuation, emission and scattering, in that order. Nothing is
// clamped: negative values pass through. No local data, no result.

#include "node_methods.h"

namespace {

enum Param : int32_t {
    kDensity = 0,
    kLightAbsorptionColor,
    kBeautyAbsorptionColor,
    kDiffuseColor,
    kAmbientColor,
    kScatteringPhase,
    kDensityBeautyMult,
    kDensityLightMult,
    kDiffuseMult,
    kAmbientMult,
};

void Parameters(ParamList* params)
{
    AiNodeParamFlt(params, -1, "Density", 1.0f);
    AiNodeParamRGB(params, -1, "LightAbsorptionColor", 1.0f, 1.0f, 1.0f);
    AiNodeParamRGB(params, -1, "BeautyAbsorptionColor", 1.0f, 1.0f, 1.0f);
    AiNodeParamRGB(params, -1, "DiffuseColor", 0.0f, 0.0f, 0.0f);
    AiNodeParamRGB(params, -1, "AmbientColor", 0.0f, 0.0f, 0.0f);
    AiNodeParamFlt(params, -1, "ScatteringPhase", 0.0f);
    AiNodeParamFlt(params, -1, "DensityBeautyMult", 1.0f);
    AiNodeParamFlt(params, -1, "DensityLightMult", 1.0f);
    AiNodeParamFlt(params, -1, "DiffuseMult", 1.0f);
    AiNodeParamFlt(params, -1, "AmbientMult", 1.0f);
}

// (colour channel x density) x multiplier, in that grouping.
RGB Scale(RGB c, float density, float mult)
{
    return RGB{(c.r * density) * mult, (c.g * density) * mult, (c.b * density) * mult};
}

void Evaluate(Node* node, ShaderGlobals* sg)
{
    const float density = AiShaderEvalParamFuncFlt(sg, node, kDensity);

    if (sg->rayType & RAY_SHADOW) {
        const RGB light = AiShaderEvalParamFuncRGB(sg, node, kLightAbsorptionColor);
        const float lightMult = AiShaderEvalParamFuncFlt(sg, node, kDensityLightMult);
        AiShaderGlobalsSetVolumeAttenuation(sg, Scale(light, density, lightMult));
        return;
    }

    const RGB beauty = AiShaderEvalParamFuncRGB(sg, node, kBeautyAbsorptionColor);
    const RGB diffuse = AiShaderEvalParamFuncRGB(sg, node, kDiffuseColor);
    const RGB ambient = AiShaderEvalParamFuncRGB(sg, node, kAmbientColor);
    const float phase = AiShaderEvalParamFuncFlt(sg, node, kScatteringPhase);
    const float beautyMult = AiShaderEvalParamFuncFlt(sg, node, kDensityBeautyMult);
    const float diffuseMult = AiShaderEvalParamFuncFlt(sg, node, kDiffuseMult);
    const float ambientMult = AiShaderEvalParamFuncFlt(sg, node, kAmbientMult);

    AiShaderGlobalsSetVolumeAttenuation(sg, Scale(beauty, density, beautyMult));
    AiShaderGlobalsSetVolumeEmission(sg, Scale(ambient, density, ambientMult));
    AiShaderGlobalsSetVolumeScattering(sg, Scale(diffuse, density, diffuseMult), phase);
}

const CommonMethods kCommonMethods = {Parameters, EmptyNodeMethod, EmptyNodeMethod, EmptyNodeMethod};
const ShaderMethods kShaderMethods = {Evaluate};

} // namespace

const NodeMethods VDBVolumeShaderSimpleMethods = {&kCommonMethods, &kShaderMethods};
