#include "json_source.h"

#include <iterator>
#include <set>
#include <vector>

namespace vdbshade::app {

namespace {

/// Walks the text for the parser and leaves, in a cursor that the parse
/// callback reads, how far the parser has read. nlohmann/json reports no
/// positions to its callback; this is how the callback learns them.
class CountingIterator
{
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** cursor) : mAt(at), mCursor(cursor) {}
    reference operator*() const { return *mAt; }
    CountingIterator& operator++()
    {
        ++mAt;
        *mCursor = mAt;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return mAt == other.mAt; }
    bool operator!=(const CountingIterator& other) const { return mAt != other.mAt; }

private:
    const char* mAt;
    const char** mCursor;
};

/// One open object or array while parsing.
struct Frame
{
    std::string pointer;
    bool array = false;
    int nextIndex = 0;
    std::string key;
    std::set<std::string> keys; ///< an object's keys so far
};

/// The message of a parse_error without nlohmann's own prefix
/// ("[json.exception.parse_error.101] parse error at line 1, column 2: ").
std::string bareParseMessage(const std::string& what)
{
    const std::size_t column = what.find("column ");
    const std::size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

/// Follows nlohmann/json's parse through its callback and records where each
/// object key and each object or array starts, by JSON pointer; refuses
/// nesting deeper than kMaxJsonDepth and a key given twice in one object.
class PartRecorder
{
public:
    PartRecorder(const std::string& text, const std::string& fileName, std::map<std::string, std::size_t>& offsets)
        : mText(text), mFileName(fileName), mOffsets(offsets), mCursor(text.data())
    {
    }

    /// Where the parser stands: moved on by the CountingIterator.
    const char*& cursor() { return mCursor; }

    /// "file:line:column" of a byte offset, for the errors that nlohmann/json
    /// reports without a position.
    std::string at(std::size_t offset) const
    {
        const TextLocation l = locationOfOffset(mText, offset);
        return mFileName + ":" + std::to_string(l.line) + ":" + std::to_string(l.column);
    }

    /// The parse callback.
    bool event(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        using E = nlohmann::json::parse_event_t;
        const std::size_t read = static_cast<std::size_t>(mCursor - mText.data());
        if ((event == E::object_start || event == E::array_start) && depth >= kMaxJsonDepth)
            throw JsonSyntaxError(at(lastRead()) + ": malformed JSON: objects and arrays nested more than " +
                                  std::to_string(kMaxJsonDepth) + " deep");
        switch (event) {
        case E::object_start:
        case E::array_start: {
            const std::string pointer = childPointer();
            if (!mStack.empty() && mStack.back().array) ++mStack.back().nextIndex;
            record(pointer, read - 1); // the bracket just read
            mStack.push_back({pointer, event == E::array_start, 0, {}, {}});
            break;
        }
        case E::key: key(read, parsed); break;
        case E::value:
            if (!mStack.empty() && mStack.back().array) ++mStack.back().nextIndex;
            break;
        case E::object_end:
        case E::array_end:
            if (!mStack.empty()) mStack.pop_back();
            break;
        }
        return true;
    }

    /// The error for a number beyond the range of a double (1e400), placed at
    /// the number's first character: the parser has read one past it.
    JsonSyntaxError numberOutOfRange(std::string what) const
    {
        const std::size_t bracket = what.find("] ");
        if (bracket != std::string::npos) what.erase(0, bracket + 2);
        auto inNumber = [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        };
        std::size_t first = lastRead();
        if (first > 0 && !inNumber(mText[first])) --first;
        while (first > 0 && inNumber(mText[first - 1])) --first;
        return JsonSyntaxError(at(first) + ": malformed JSON: " + what);
    }

private:
    void record(const std::string& pointer, std::size_t offset)
    {
        mOffsets.emplace(pointer, offset); // the first place wins
    }

    std::string childPointer() const
    {
        if (mStack.empty()) return "";
        const Frame& top = mStack.back();
        return top.pointer + "/" + (top.array ? std::to_string(top.nextIndex) : JsonSource::escapeToken(top.key));
    }

    std::size_t lastRead() const
    {
        const std::size_t read = static_cast<std::size_t>(mCursor - mText.data());
        return read > 0 ? read - 1 : 0;
    }

    /// A key whose closing quote the parser has just read, @a read bytes in.
    void key(std::size_t read, const nlohmann::json& parsed)
    {
        // Back to its opening quote, past escaped quotes.
        std::size_t open = read >= 2 ? read - 2 : 0;
        while (open > 0) {
            if (mText[open] == '"') {
                std::size_t slashes = 0;
                while (open > slashes && mText[open - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
            --open;
        }
        mStack.back().key = parsed.get<std::string>();
        // nlohmann/json keeps the last of two equal keys; a scene that says a
        // thing twice is more likely a mistake than meant.
        if (!mStack.back().keys.insert(mStack.back().key).second)
            throw JsonSyntaxError(at(open) + ": malformed JSON: the key " + parsed.dump() +
                                  " appears twice in the same object");
        record(childPointer(), open);
    }

    const std::string& mText;
    const std::string& mFileName;
    std::map<std::string, std::size_t>& mOffsets;
    const char* mCursor;
    std::vector<Frame> mStack;
};

} // namespace

TextLocation locationOfOffset(const std::string& text, std::size_t offset)
{
    TextLocation at{1, 1};
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((c & 0xC0) != 0x80) { // not a UTF-8 continuation byte
            ++at.column;
        }
    }
    return at;
}

std::string JsonSource::escapeToken(const std::string& token)
{
    std::string out;
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

JsonSource::JsonSource(std::string text, std::string fileName)
    : mText(std::move(text)), mFileName(std::move(fileName))
{
    using nlohmann::json;
    const char* begin = mText.data();
    PartRecorder recorder(mText, mFileName, mOffsets);
    const json::parser_callback_t callback = [&recorder](int depth, json::parse_event_t event, json& parsed) {
        return recorder.event(depth, event, parsed);
    };
    try {
        mRoot = json::parse(CountingIterator(begin, &recorder.cursor()),
                            CountingIterator(begin + mText.size(), &recorder.cursor()), callback);
    } catch (const json::parse_error& e) {
        // e.byte is the 1-based offset of the last character read.
        throw JsonSyntaxError(recorder.at(e.byte > 0 ? e.byte - 1 : 0) + ": malformed JSON: " +
                              bareParseMessage(e.what()));
    } catch (const json::out_of_range& e) {
        throw recorder.numberOutOfRange(e.what());
    }
}

JsonSource JsonSource::inMemory(nlohmann::json root, std::string fileName)
{
    JsonSource source;
    source.mFileName = std::move(fileName);
    source.mRoot = std::move(root);
    return source;
}

TextLocation JsonSource::locate(const std::string& pointer) const
{
    std::string p = pointer;
    for (;;) {
        const auto it = mOffsets.find(p);
        if (it != mOffsets.end()) return locationOfOffset(mText, it->second);
        if (p.empty()) return TextLocation{1, 1};
        p.erase(p.rfind('/'));
    }
}

std::string JsonSource::where(const std::string& pointer) const
{
    if (mText.empty()) return mFileName;
    const TextLocation at = locate(pointer);
    return mFileName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

} // namespace vdbshade::app
