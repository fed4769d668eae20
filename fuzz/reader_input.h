// How the reader fuzzer reads an input: the first byte picks the reader node
// and the grid name, the rest is the .vdb file.
#pragma once

#include <cstdint>
#include <string>

namespace vdbshade::fuzz {

constexpr const char* kReaderTypes[] = {"VDBGridReaderScalar_ai", "VDBGridReaderVec3_ai", "VDBGridReaderInt_ai"};
constexpr int kReaderCount = 3;

/// Grid names of the seed files, the unnamed grid among them.
constexpr const char* kGridNames[] = {"density", "vel", "flags", "heat", "velocity", "obstacles", ""};
constexpr int kGridNameCount = int(sizeof(kGridNames) / sizeof(kGridNames[0]));

struct Selection
{
    int reader;           ///< index into kReaderTypes
    const char* gridName;
};

inline Selection Decode(uint8_t selector)
{
    return {selector % kReaderCount, kGridNames[(selector / kReaderCount) % kGridNameCount]};
}

/// The selector byte for a reader type and a grid name, or -1 when the name
/// is not in the table.
inline int Encode(const std::string& readerType, const std::string& gridName)
{
    for (int r = 0; r < kReaderCount; ++r)
        for (int g = 0; g < kGridNameCount; ++g)
            if (readerType == kReaderTypes[r] && gridName == kGridNames[g]) return g * kReaderCount + r;
    return -1;
}

} // namespace vdbshade::fuzz
