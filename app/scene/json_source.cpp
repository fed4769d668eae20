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
    const char* begin = mText.data();
    const char* cursor = begin;
    std::vector<Frame> stack;

    auto record = [&](const std::string& pointer, std::size_t offset) {
        mOffsets.emplace(pointer, offset); // the first place wins
    };
    auto childPointer = [&]() -> std::string {
        if (stack.empty()) return "";
        const Frame& top = stack.back();
        return top.pointer + "/" + (top.array ? std::to_string(top.nextIndex) : escapeToken(top.key));
    };

    // Where the parser stands, for the errors that nlohmann/json reports
    // without a position.
    auto at = [&](std::size_t offset) {
        const TextLocation l = locationOfOffset(mText, offset);
        return mFileName + ":" + std::to_string(l.line) + ":" + std::to_string(l.column);
    };
    auto lastRead = [&]() -> std::size_t {
        const std::size_t read = static_cast<std::size_t>(cursor - begin);
        return read > 0 ? read - 1 : 0;
    };

    using nlohmann::json;
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        const std::size_t read = static_cast<std::size_t>(cursor - begin);
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw JsonSyntaxError(at(lastRead()) + ": malformed JSON: objects and arrays nested more than " +
                                  std::to_string(kMaxJsonDepth) + " deep");
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
            const std::string pointer = childPointer();
            if (!stack.empty() && stack.back().array) ++stack.back().nextIndex;
            record(pointer, read - 1); // the bracket just read
            stack.push_back({pointer, event == json::parse_event_t::array_start, 0, {}, {}});
            break;
        }
        case json::parse_event_t::key: {
            // The parser has just read the key's closing quote; go back to
            // its opening quote, past escaped quotes.
            std::size_t open = read >= 2 ? read - 2 : 0;
            while (open > 0) {
                if (mText[open] == '"') {
                    std::size_t slashes = 0;
                    while (open > slashes && mText[open - 1 - slashes] == '\\') ++slashes;
                    if (slashes % 2 == 0) break;
                }
                --open;
            }
            stack.back().key = parsed.get<std::string>();
            // nlohmann/json keeps the last of two equal keys; a scene that
            // says a thing twice is more likely a mistake than meant.
            if (!stack.back().keys.insert(stack.back().key).second)
                throw JsonSyntaxError(at(open) + ": malformed JSON: the key " + parsed.dump() +
                                      " appears twice in the same object");
            record(childPointer(), open);
            break;
        }
        case json::parse_event_t::value:
            if (!stack.empty() && stack.back().array) ++stack.back().nextIndex;
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!stack.empty()) stack.pop_back();
            break;
        }
        return true;
    };

    try {
        mRoot = json::parse(CountingIterator(begin, &cursor),
                            CountingIterator(begin + mText.size(), &cursor), callback);
    } catch (const json::parse_error& e) {
        // e.byte is the 1-based offset of the last character read.
        throw JsonSyntaxError(at(e.byte > 0 ? e.byte - 1 : 0) + ": malformed JSON: " +
                              bareParseMessage(e.what()));
    } catch (const json::out_of_range& e) {
        // A number beyond the range of a double (1e400). The parser has read
        // one character past it; the location is the number's first.
        std::string what = e.what();
        const std::size_t bracket = what.find("] ");
        if (bracket != std::string::npos) what.erase(0, bracket + 2);
        auto inNumber = [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        };
        std::size_t first = lastRead();
        if (first > 0 && !inNumber(mText[first])) --first;
        while (first > 0 && inNumber(mText[first - 1])) --first;
        throw JsonSyntaxError(at(first) + ": malformed JSON: " + what);
    }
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
    const TextLocation at = locate(pointer);
    return mFileName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

} // namespace vdbshade::app
