// The method records of the node units, and the do-nothing method that fills
// every slot a node leaves empty. Internal to the plug-in.
#pragma once

#include "renderer_api.h"

// One EmptyNodeMethod per slot signature, so that every slot holds a function
// of exactly its own type and the renderer never meets a null slot. Inline:
// each node unit that takes an address gets the one definition.
inline void EmptyNodeMethod(ParamList*) {}
inline void EmptyNodeMethod(Node*) {}
inline void EmptyNodeMethod(Node*, ParamValues*) {}
inline void EmptyNodeMethod(Node*, ShaderGlobals*) {}

// Defined by the node units.
extern const NodeMethods VDBVolumeShaderSimpleMethods; // ai_VDBVolumeShaderSimple
extern const NodeMethods VDBGridReaderScalarMethods;   // ai_VDBReaderScalar
extern const NodeMethods VDBGridReaderVec3Methods;     // ai_VDBReaderVec3
extern const NodeMethods VDBGridReaderIntMethods;      // ai_VDBReaderInt
extern const NodeMethods VDBBlackbodyMethods;          // ai_blackbody
