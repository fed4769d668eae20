// The renderer's plug-in interface, as the nodes of this library see it.
//
// Only plain C types cross this boundary: integers, floats, pointers and
// fixed arrays. The records are laid out as C structs so that a renderer
// built with another compiler, or another language, can fill and read them.
//
// The operations (Ai*) are implemented by the renderer and imported by the
// plug-in; the plug-in itself defines only NodeLoader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VDBSHADE_BUILDING_RENDERER)
#    define RENDERER_API __declspec(dllexport)
#  else
#    define RENDERER_API __declspec(dllimport)
#  endif
#  define PLUGIN_EXPORT __declspec(dllexport)
#else
#  define RENDERER_API __attribute__((visibility("default")))
#  define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// Version of the renderer interface that plug-ins are written against.
/// History:
///   4.1.3.0  node records with common and shader method tables; volume
///            closures set on the shading point.
#define RENDERER_INTERFACE_VERSION "4.1.3.0"

/// Length of NodeEntry::version, terminator included.
#define NODE_VERSION_LENGTH 32

/// Node kind code for a shader node.
#define NODE_TYPE_SHADER 16

/// Output type codes (also used for parameter types by the renderer).
enum {
    TYPE_INT = 1,    ///< one 32-bit signed integer
    TYPE_BOOL = 3,   ///< one 8-bit boolean (parameters only)
    TYPE_FLOAT = 4,  ///< one 32-bit float
    TYPE_RGB = 5,    ///< three 32-bit floats r, g, b
    TYPE_VECTOR = 7, ///< three 32-bit floats x, y, z
    TYPE_STRING = 8  ///< NUL-terminated 8-bit text (parameters only)
};

/// Ray type flags of ShaderGlobals::rayType.
enum {
    RAY_CAMERA = 1,
    RAY_SHADOW = 2
};

typedef struct RGB {
    float r, g, b;
} RGB;

typedef struct Vector {
    float x, y, z;
} Vector;

/// A node instance: the renderer's handle, opaque to plug-ins.
typedef struct Node Node;

/// What the renderer hands to a node type's Parameters method; opaque.
typedef struct ParamList ParamList;

/// One parameter value as the renderer stores it. A float, an 8-bit boolean
/// or an RGB stands at the start of its slot.
typedef union ParamValue {
    float flt;
    int32_t i;
    uint8_t b;
    RGB rgb;
    Vector vec;
    const char* str;
} ParamValue;

/// The values of one node instance, one slot per parameter, in declaration
/// order, as handed to Update: an array of ParamValue behind an opaque type.
typedef struct ParamValues ParamValues;

static inline const ParamValue* ParamValuesSlot(const ParamValues* v, int i)
{
    return (const ParamValue*)(const void*)v + i;
}
static inline float ParamValuesFlt(const ParamValues* v, int i) { return ParamValuesSlot(v, i)->flt; }
static inline int32_t ParamValuesInt(const ParamValues* v, int i) { return ParamValuesSlot(v, i)->i; }
static inline uint8_t ParamValuesBool(const ParamValues* v, int i) { return ParamValuesSlot(v, i)->b; }
static inline RGB ParamValuesRGB(const ParamValues* v, int i) { return ParamValuesSlot(v, i)->rgb; }

/// The output slot of a shading point.
typedef union ShaderResult {
    float flt;
    int32_t i;
    RGB rgb;
    Vector vec;
} ShaderResult;

/// Which volume closures have been set on a shading point.
enum {
    CLOSURE_ATTENUATION = 1,
    CLOSURE_EMISSION = 2,
    CLOSURE_SCATTERING = 4
};

/// One shading point. Nodes read rayType and position and write result;
/// the closure fields are written by the renderer's closure operations.
typedef struct ShaderGlobals {
    uint32_t rayType;      ///< RAY_* flags of the ray being shaded
    Vector position;       ///< shading point, world space
    ShaderResult result;   ///< output slot of the node being evaluated

    uint32_t closures;     ///< CLOSURE_* flags of the closures set
    RGB volumeAttenuation; ///< per unit length
    RGB volumeEmission;    ///< per unit length
    RGB volumeScattering;  ///< per unit length
    float volumePhase;     ///< Henyey-Greenstein g of the scattering

    void* rendererData;    ///< the renderer's own, never touched by nodes
} ShaderGlobals;

// ---------------------------------------------------------------------------
// Node method records
// ---------------------------------------------------------------------------

typedef void (*NodeParametersMethod)(ParamList* params);
typedef void (*NodeInitializeMethod)(Node* node);
typedef void (*NodeUpdateMethod)(Node* node, ParamValues* values);
typedef void (*NodeFinishMethod)(Node* node);
typedef void (*NodeEvaluateMethod)(Node* node, ShaderGlobals* sg);

typedef struct CommonMethods {
    NodeParametersMethod Parameters;
    NodeInitializeMethod Initialize;
    NodeUpdateMethod Update;
    NodeFinishMethod Finish;
} CommonMethods;

typedef struct ShaderMethods {
    NodeEvaluateMethod Evaluate;
} ShaderMethods;

typedef struct NodeMethods {
    const CommonMethods* commonMethods;
    const ShaderMethods* shaderMethods;
} NodeMethods;

/// The renderer's record of one node type, filled by NodeLoader.
typedef struct NodeEntry {
    int32_t nodeType;
    uint8_t outputType;
    const char* name;
    const NodeMethods* methods;
    char version[NODE_VERSION_LENGTH];
} NodeEntry;

/// The one entry point of a node plug-in. Answers 1 and fills entry for each
/// index that names a node type, 0 for every other index.
typedef uint8_t (*NodeLoaderFunc)(int32_t index, NodeEntry* entry);
#define NODE_LOADER_SYMBOL "NodeLoader"

// ---------------------------------------------------------------------------
// Renderer operations
// ---------------------------------------------------------------------------

// Parameter declaration, from a node type's Parameters method. The second
// argument is reserved and must be -1.
RENDERER_API void AiNodeParamFlt(ParamList* params, int32_t reserved, const char* name, float def);
RENDERER_API void AiNodeParamInt(ParamList* params, int32_t reserved, const char* name, int32_t def);
RENDERER_API void AiNodeParamBool(ParamList* params, int32_t reserved, const char* name, uint8_t def);
RENDERER_API void AiNodeParamRGB(ParamList* params, int32_t reserved, const char* name,
                                 float r, float g, float b);
RENDERER_API void AiNodeParamStr(ParamList* params, int32_t reserved, const char* name, const char* def);

// Parameter access by name. AiNodeGetStr never returns null; the text stays
// valid until the parameter is set again.
RENDERER_API const char* AiNodeGetStr(const Node* node, const char* name);
RENDERER_API int32_t AiNodeGetInt(const Node* node, const char* name);

// Per-instance local data.
RENDERER_API void AiNodeSetLocalData(Node* node, void* data);
RENDERER_API void* AiNodeGetLocalData(const Node* node);

// Parameter evaluation at a shading point, by declaration index; a linked
// parameter evaluates the linked node at the same point.
RENDERER_API float AiShaderEvalParamFuncFlt(ShaderGlobals* sg, const Node* node, int32_t index);
RENDERER_API RGB AiShaderEvalParamFuncRGB(ShaderGlobals* sg, const Node* node, int32_t index);

// Volume closures of the shading point.
RENDERER_API void AiShaderGlobalsSetVolumeAttenuation(ShaderGlobals* sg, RGB value);
RENDERER_API void AiShaderGlobalsSetVolumeEmission(ShaderGlobals* sg, RGB value);
RENDERER_API void AiShaderGlobalsSetVolumeScattering(ShaderGlobals* sg, RGB value, float phase);

// Log. Each text is logged as it stands; it is never read as a format.
RENDERER_API void AiMsgError(const char* text);
RENDERER_API void AiMsgWarning(const char* text);
RENDERER_API void AiMsgFatal(const char* text);

// The renderer's allocator, which keeps account of the blocks that are out.
RENDERER_API void* AiMalloc_func(size_t size, const char* file, int line, const char* method);
RENDERER_API void AiFree_func(void* block, const char* file, int line, const char* method);

#ifdef __cplusplus
} // extern "C"
#endif
