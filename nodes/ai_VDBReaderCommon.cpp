/*
 * Declares the parameters that the grid readers share, in the order that fixes their indices.
 */
#include "ai_VDBReaderCommon.h"

void VDBGridReaderParameters(ParamList* params)
{
    AiNodeParamInt(params, -1, "CurrentFrame", 1);
    AiNodeParamStr(params, -1, "FilePath", "");
    AiNodeParamStr(params, -1, "FileName", "");
    AiNodeParamStr(params, -1, "GridName", "");
}
