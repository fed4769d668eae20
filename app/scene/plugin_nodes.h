// What the vdbshade command relies on about the plug-in's nodes, in one
// place: their type names, the parameters it reads or sets, and which of the
// volume shader's parameters scale the density into its closures. A change
// to a node that the command must follow is made here.
#pragma once

#include "host.h"

#include <map>
#include <string>
#include <string_view>

namespace vdbshade::app::nodes {

// Node types.
inline constexpr const char* kVolumeShader = "VDBVolumeShaderSimple_ai";
inline constexpr const char* kScalarReader = "VDBGridReaderScalar_ai";
inline constexpr const char* kVec3Reader = "VDBGridReaderVec3_ai";
inline constexpr const char* kIntReader = "VDBGridReaderInt_ai";
inline constexpr const char* kBlackbody = "VDBBlackbody_ai";

// Parameters of the grid readers.
inline constexpr const char* kFilePath = "FilePath"; ///< the grid file's folder
inline constexpr const char* kFileName = "FileName";
inline constexpr const char* kGridName = "GridName";
inline constexpr const char* kCurrentFrame = "CurrentFrame";

// Parameters of the volume shader.
inline constexpr const char* kDensity = "Density";
inline constexpr const char* kLightAbsorptionColor = "LightAbsorptionColor";
inline constexpr const char* kBeautyAbsorptionColor = "BeautyAbsorptionColor";
inline constexpr const char* kScatteringPhase = "ScatteringPhase";
inline constexpr const char* kDensityBeautyMult = "DensityBeautyMult";
inline constexpr const char* kDensityLightMult = "DensityLightMult";
inline constexpr const char* kDiffuseColor = "DiffuseColor";
inline constexpr const char* kDiffuseMult = "DiffuseMult";
inline constexpr const char* kAmbientColor = "AmbientColor";
inline constexpr const char* kAmbientMult = "AmbientMult";

// Parameters of the blackbody.
inline constexpr const char* kTemperature = "temperature";
/// The defaults of its tone parameters, which the starter scene keeps: the
/// colours its glow is measured with are the table's at these.
inline constexpr float kBlackbodyEyeAdoptation = 3.0f;
inline constexpr float kBlackbodyPhysicalIntensity = 0.1f;

/// Whether @a type is one of the three grid readers.
bool isGridReader(std::string_view type);

/// Whether parameter @a param of the volume shader multiplies the density
/// into an attenuation: the absorption colours and density multipliers of
/// camera and shadow rays. Where the density is zero, such a factor that is
/// not finite makes the attenuation NaN rather than zero, and the march
/// takes it as it is; the factors of the emission and the scattering
/// (AmbientColor, AmbientMult, DiffuseColor, DiffuseMult) can't make an
/// empty voxel visible, since the march takes a non-finite or negative
/// light as none (volume_integrator.cpp), and the phase only shapes
/// scattering.
bool scalesAttenuation(std::string_view param);

/// Whether every output of a node of type @a type is finite: the
/// blackbody's colours and an integer grid's values are; a float or vector
/// grid may hold infinities or NaNs.
bool outputAlwaysFinite(std::string_view type);

/// What to set a reader's FilePath and FileName to, to read the files
/// named @a fileName (without ".vdb"; a frame token allowed) in @a folder.
struct ReaderPath
{
    std::string filePath;
    std::string fileName;
    /// The part of the folder that went into FileName, or empty.
    std::string moved;
};

/// The reader takes each '\' of its FilePath for a separator and its
/// FileName byte for byte, so a folder whose name holds a '\' must reach it
/// through FileName: the folders from the first such name on go there, and
/// FilePath keeps those before it ("." when there are none, "/" at the
/// root). "caches/a\b" and "smoke.$F4" give "caches" and "a\b/smoke.$F4";
/// a folder without a '\' stays whole. The caller refuses a moved part that
/// holds "$F": the reader would take it for the frame token.
ReaderPath readerPathOf(const std::string& folder, const std::string& fileName);

/// The grid file and grid name that a reader node opens at the frame of
/// its CurrentFrame parameter, composed as the reader composes them.
struct ReaderGrid
{
    std::string file;
    std::string grid;
};
ReaderGrid readerGrid(const Node* reader);
/// The same, from the reader's FilePath, FileName and GridName at @a frame.
ReaderGrid composeReaderGrid(std::string directory, std::string fileName, std::string gridName, int frame);

/// A reader's FileName at @a frame where some frames' files are named
/// apart (@a apart, by frame): the name given for @a frame in place of what
/// follows @a fileName's last '/', or @a fileName itself.
std::string fileNameAtFrame(const std::string& fileName, const std::map<int, std::string>& apart, int frame);

/// A string parameter's text, empty when the node has no such parameter.
const std::string& stringParam(const Node* node, const char* name);
/// An int parameter's value, 0 when the node has no such parameter.
int intParam(const Node* node, const char* name);

} // namespace vdbshade::app::nodes
