// The log: the installed sink (stderr by default), the capture for tests,
// and the flag of a fatal message.

#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace vdbshade::host {

namespace {

// A static inside the function is built on first use, so code that logs during static
// initialisation finds a ready mutex. The same holds for the sink below.
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

LogSink& currentSink()
{
    static LogSink sink;
    return sink;
}

std::atomic<bool> gRenderFailed{false};

/// The default sink, which allocates nothing.
void writeToStderr(Severity severity, const char* text, std::size_t size) noexcept
{
    // Written as it stands: the text is data, never a format.
    std::fputs(severityName(severity), stderr);
    std::fputs(": ", stderr);
    std::fwrite(text, 1, size, stderr);
    std::fputc('\n', stderr);
}

} // namespace

const char* severityName(Severity severity)
{
    switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Fatal: return "fatal";
    }
    return "unknown";
}

LogSink setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    // Swapped under the log mutex, so no message can be running in the old sink once this returns.
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

void logMessage(Severity severity, const std::string& text)
{
    std::lock_guard<std::mutex> lock(logMutex());
    if (currentSink()) {
        // The sink runs with the log mutex held: calls never overlap, but a sink that logs or
        // installs another sink would deadlock.
        currentSink()(severity, text, currentNode());
        return;
    }
    writeToStderr(severity, text.data(), text.size());
}

void logNodeMessage(Severity severity, const char* text) noexcept
{
    if (!text) text = "";
    // Building the string or running the sink may throw, and plug-ins call this through a C
    // interface. The text then goes to stderr, after unwinding has released the log mutex.
    try {
        logMessage(severity, text);
    } catch (...) {
        writeToStderr(severity, text, std::strlen(text));
    }
}

LogCapture::LogCapture()
{
    // The sink holds this object's address until the destructor puts the previous sink back, so
    // nested captures must end in reverse order.
    mPrevious = setLogSink([this](Severity severity, const std::string& text, const Node* node) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.push_back({severity, text, node});
    });
}

LogCapture::~LogCapture()
{
    setLogSink(std::move(mPrevious));
}

std::vector<LogMessage> LogCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

std::vector<std::string> LogCapture::texts(Severity severity) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    for (const LogMessage& m : mMessages)
        if (m.severity == severity) out.push_back(m.text);
    return out;
}

std::size_t LogCapture::count(Severity severity) const
{
    // Takes no lock itself: texts() locks mMutex, which is not recursive.
    return texts(severity).size();
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.clear();
}

bool renderFailed()
{
    return gRenderFailed.load();
}

void resetRenderFailed()
{
    gRenderFailed.store(false);
}

// The flag stays set until resetRenderFailed() clears it, however many messages follow.
void markRenderFailed()
{
    gRenderFailed.store(true);
}

} // namespace vdbshade::host
