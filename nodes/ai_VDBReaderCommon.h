// What the three grid reader nodes share: their parameters and the body of
// their methods, written once for the three value types. Each reader's unit
// instantiates the methods with its own grid type and allocation sites.
//
// Parameters, in declaration order:
//   0 CurrentFrame int    1   frame put into the frame tokens
//   1 FilePath     string ""  directory of the .vdb file
//   2 FileName     string ""  file name without ".vdb", may hold $F
//   3 GridName     string ""  grid in the file, may hold $F
//
// Local data: a one-pointer slot from the renderer's allocator that holds the
// address of the node's GridHandle (general heap), valid or not. The grid is
// read whole in Initialize; Evaluate only samples it, from any number of
// render threads at once, without a lock.
#pragma once

#include "frame_token.h"
#include "grid_handle.h"
#include "renderer_api.h"

#include <exception>
#include <new>
#include <string>

void VDBGridReaderParameters(ParamList* params);

namespace vdbshade::reader {

/// Where a reader unit's allocations are recorded in the renderer's memory
/// account: its source file and the lines of its Initialize and Finish.
struct AllocationSite
{
    const char* file;
    int initializeLine;
    int finishLine;
};

inline void WriteResult(ShaderGlobals* sg, float v)
{
    sg->result.flt = v;
}

inline void WriteResult(ShaderGlobals* sg, const openvdb::Vec3s& v)
{
    sg->result.vec = Vector{v.x(), v.y(), v.z()};
}

inline void WriteResult(ShaderGlobals* sg, int32_t v)
{
    sg->result.i = v;
}

template <typename GridT>
void Initialize(Node* node, const AllocationSite& site)
{
    void** slot = static_cast<void**>(AiMalloc_func(sizeof(void*), site.file, site.initializeLine, "Initialize"));
    if (!slot) {
        AiMsgFatal("[VDB][READERINT]: Unable to alloc shader memory!");
        return;
    }
    *slot = nullptr;

    // Nothing may leave a node method for the renderer: an error that is not
    // the grid library's own (out of memory, a standard library error on a
    // damaged file) ends the load like any other failure, with one warning.
    std::string errorText;
    GridHandle<GridT>* handle = nullptr;
    try {
        std::string directory = AiNodeGetStr(node, "FilePath");
        std::string fileName = AiNodeGetStr(node, "FileName");
        std::string gridName = AiNodeGetStr(node, "GridName");
        const int32_t frame = AiNodeGetInt(node, "CurrentFrame");

        const std::string filePath = ComposeGridFilePath(directory, fileName, frame);
        gridName = ExpandFrameToken(gridName, frame);

        handle = new GridHandle<GridT>;
        *slot = handle;
        LoadGrid(*handle, filePath, gridName, errorText);
    } catch (const std::exception& e) {
        if (handle) handle->valid = false;
        errorText += e.what();
    } catch (...) {
        if (handle) handle->valid = false;
        errorText += "unknown error while loading the grid";
    }

    if (!handle || !handle->valid) AiMsgWarning(errorText.c_str());
    AiNodeSetLocalData(node, slot);
}

template <typename GridT>
void Evaluate(Node* node, ShaderGlobals* sg)
{
    using ValueType = typename GridT::ValueType;
    const void* const* slot = static_cast<const void* const*>(AiNodeGetLocalData(node));
    const auto* handle = slot ? static_cast<const GridHandle<GridT>*>(*slot) : nullptr;
    if (!handle) {
        WriteResult(sg, openvdb::zeroVal<ValueType>());
        return;
    }
    const Vector& p = sg->position;
    WriteResult(sg, SampleWorld(*handle, p.x, p.y, p.z));
}

inline void Finish(Node* node, const AllocationSite& site)
{
    if (void** slot = static_cast<void**>(AiNodeGetLocalData(node))) {
        ReleaseGridHandle(slot);
        AiFree_func(slot, site.file, site.finishLine, "Finish");
    }
    AiNodeSetLocalData(node, nullptr);
}

} // namespace vdbshade::reader
