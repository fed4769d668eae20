// VDBBlackbody_ai: placeholder until the colour table lands.
#include "node_methods.h"

namespace {

void Parameters(ParamList* params)
{
    AiNodeParamFlt(params, -1, "temperature", 0.0f);
    AiNodeParamFlt(params, -1, "eyeAdoptation", 3.0f);
    AiNodeParamFlt(params, -1, "physicalIntensity", 0.1f);
    AiNodeParamBool(params, -1, "clampOut", 1);
    AiNodeParamRGB(params, -1, "clampOutValue", 1.0f, 1.0f, 1.0f);
}

const CommonMethods kCommonMethods = {Parameters, EmptyNodeMethod, EmptyNodeMethod, EmptyNodeMethod};
const ShaderMethods kShaderMethods = {EmptyNodeMethod};

} // namespace

const NodeMethods VDBBlackbodyMethods = {&kCommonMethods, &kShaderMethods};
