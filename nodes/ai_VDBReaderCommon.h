// What the three grid reader nodes share.
#pragma once

#include "renderer_api.h"

/// Declares the readers' parameters, in this order:
///   0 CurrentFrame int    1   frame put into the frame tokens
///   1 FilePath     string ""  directory of the .vdb file
///   2 FileName     string ""  file name without ".vdb", may hold $F
///   3 GridName     string ""  grid in the file, may hold $F
void VDBGridReaderParameters(ParamList* params);
