// JSON text read with nlohmann/json, keeping where each object key and each
// object or array starts, so that an error found after parsing can still
// point at a line and column of the file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

namespace vdbshade::app {

/// A place in a text file: 1-based line and column (columns count
/// characters, not bytes, of UTF-8 text).
struct TextLocation
{
    int line = 0;
    int column = 0;
};

/// Line and column of a byte offset into @a text.
TextLocation locationOfOffset(const std::string& text, std::size_t offset);

/// How deep objects and arrays may nest in a document; deeper is malformed
/// (no scene comes near it, and the parts' locations grow with the depth).
inline constexpr int kMaxJsonDepth = 256;

/// A JSON document with the text locations of its parts.
class JsonSource
{
public:
    /// Parses @a text; throws JsonSyntaxError on malformed JSON, on a number
    /// out of a double's range, on nesting deeper than kMaxJsonDepth and on
    /// a key given twice in one object.
    JsonSource(std::string text, std::string fileName);
    /// A document made in memory rather than read from text: it has no
    /// lines, and where() names only @a fileName.
    static JsonSource inMemory(nlohmann::json root, std::string fileName);

    const nlohmann::json& root() const { return mRoot; }
    const std::string& fileName() const { return mFileName; }

    /// Where the value at a JSON pointer ("/nodes/2/params/Density") is
    /// written: its key, or for an array element its opening bracket. A part
    /// without a recorded place (a number inside an array) gives the place
    /// of the nearest enclosing part.
    TextLocation locate(const std::string& pointer) const;

    /// "file:line:column" of the value at @a pointer ("file" alone for a
    /// document made in memory).
    std::string where(const std::string& pointer) const;

    /// Escapes one reference token of a JSON pointer ('~' and '/').
    static std::string escapeToken(const std::string& token);

private:
    JsonSource() = default;

    std::string mText;
    std::string mFileName;
    nlohmann::json mRoot;
    std::map<std::string, std::size_t> mOffsets; ///< JSON pointer -> byte offset
};

/// Malformed JSON; what() is "file:line:column: malformed JSON: ...".
class JsonSyntaxError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace vdbshade::app
