/*
 * Routes the host's log to the printer, the listener and the per-frame tally. The sink is
 * installed on construction and put back on destruction; in between, warnings and errors are held
 * back until setFrame names the first frame, then counted directly.
 */
#include "command_log.h"

#include "terminal_text.h"

#include <algorithm>
#include <cstdio>

namespace vdbshade::app {

CommandLog::CommandLog(Printer printer) : mPrinter(std::move(printer))
{
    mPrevious = host::setLogSink([this](host::Severity severity, const std::string& text, const Node* node) {
        receive(severity, text, node);
    });
}

CommandLog::~CommandLog()
{
    // Nested logs must die in reverse order, or a sink of a dead log would be restored.
    host::setLogSink(std::move(mPrevious));
}

void CommandLog::receive(host::Severity severity, const std::string& text, const Node* node)
{
    print(std::string(host::severityName(severity)) + ": " + escapeControls(text));
    if (mListener) mListener(severity, text);
    // Other severities are printed and passed on, but not counted.
    if (severity != host::Severity::Warning && severity != host::Severity::Error) return;
    const std::string name = node ? host::nodeName(node) : std::string();
    if (mCounting) mTally.add(mFrame, name);
    else mSetUp.push_back(name);
    if (severity == host::Severity::Warning && node && std::find(mWarned.begin(), mWarned.end(), node) == mWarned.end())
        mWarned.push_back(node);
}

void CommandLog::setFrame(int frame)
{
    // Between frames: no node logs meanwhile.
    mFrame = frame;
    mCounting = true;
    // Two warnings held before setFrame(12) are counted under 12; setFrame(13) then finds the list
    // empty.
    for (const std::string& node : mSetUp) mTally.add(frame, node, /*setUp=*/true);
    mSetUp.clear();
}

std::vector<const Node*> CommandLog::takeWarnedNodes()
{
    // Taken between node methods: no node logs meanwhile.
    std::vector<const Node*> warned;
    // Swapping empties the member, so a node can be listed again after its next warning.
    warned.swap(mWarned);
    return warned;
}

void CommandLog::note(const std::string& text)
{
    print("note: " + escapeControls(text));
}

void CommandLog::print(const std::string& line)
{
    if (mBeforePrint) mBeforePrint();
    if (mPrinter) mPrinter(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace vdbshade::app
