// The host's log: where node messages (AiMsg*) and the host's own reports
// go, a capture for tests, and the flag a fatal message raises.
#pragma once

#include "host_api.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vdbshade::host {

enum class Severity { Info, Warning, Error, Fatal };

VDBSHADE_HOST_API const char* severityName(Severity severity);

struct LogMessage
{
    Severity severity;
    std::string text;
    const Node* node = nullptr; ///< who spoke (see LogSink)
};

/// Receives every message; installed process-wide. Called under the log's
/// lock, so a sink needs no lock of its own. @a node is the node whose
/// Initialize, Update or Finish the host is running on the calling thread:
/// the node speaking. It is null for the host's own messages and for a
/// message a node logs from Evaluate (the render threads are not followed,
/// so that evaluation costs nothing more).
using LogSink = std::function<void(Severity severity, const std::string& text, const Node* node)>;

/// Installs a sink, or the default one (stderr) when the sink is empty.
/// Returns the sink that was installed before.
VDBSHADE_HOST_API LogSink setLogSink(LogSink sink);

/// Logs one text verbatim.
VDBSHADE_HOST_API void logMessage(Severity severity, const std::string& text);

/// Collects every message while it lives, instead of printing it; restores
/// the previous sink when it dies.
class VDBSHADE_HOST_API LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogMessage> messages() const;
    std::vector<std::string> texts(Severity severity) const;
    std::size_t count(Severity severity) const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<LogMessage> mMessages;
    LogSink mPrevious;
};

/// True once a node has logged a fatal message, until reset.
VDBSHADE_HOST_API bool renderFailed();
VDBSHADE_HOST_API void resetRenderFailed();

} // namespace vdbshade::host
