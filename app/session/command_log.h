// The one sink of the host's log while a vdbshade command runs.
#pragma once

#include "warning_tally.h"

#include "host.h"

#include <functional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// While it lives, receives every message of the host and its nodes: prints
/// it as a renderer does ("warning: ...", its control characters escaped),
/// counts the warnings and errors of each frame by the node that spoke, and
/// keeps the nodes that warned for the notes that follow a reader's
/// warning. It restores the sink it replaced when it dies; one made while
/// another lives (a session's, inside the command's) takes over until then,
/// and nothing is passed from one to the other.
///
/// Node messages come from any thread while a frame renders; everything
/// but the sink itself runs on the command's thread, between frames.
class CommandLog
{
public:
    /// Where each line goes ("warning: ...", "note: ...", escaped), called
    /// from any thread but never by two at once.
    using Printer = std::function<void(const std::string& line)>;

    /// Prints through @a printer; without one, on stderr.
    explicit CommandLog(Printer printer = {});
    ~CommandLog();
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    /// Called before anything is printed (to clear a progress bar).
    void setBeforePrint(std::function<void()> hook) { mBeforePrint = std::move(hook); }
    /// Called with each message as it is printed, from the thread that
    /// logged it (any render thread): a viewer shows them on its page.
    void setListener(std::function<void(host::Severity, const std::string&)> listener)
    {
        mListener = std::move(listener);
    }

    /// The frame that messages from now on belong to. Warnings and errors
    /// before the first frame (the set-up's own: a scene's level-set
    /// density, a camera with nothing to frame, a node that warned as it
    /// was created) count as the first frame's set-up's.
    void setFrame(int frame);
    const WarningTally& tally() const { return mTally; }

    /// The nodes that logged a warning since the last call, each once, in
    /// the order of their first warning.
    std::vector<const Node*> takeWarnedNodes();

    /// Prints a note of vdbshade's own, "note: ...", as messages are printed.
    void note(const std::string& text);

private:
    void receive(host::Severity severity, const std::string& text, const Node* node);
    void print(const std::string& line);

    host::LogSink mPrevious;
    std::function<void()> mBeforePrint;
    Printer mPrinter;
    std::function<void(host::Severity, const std::string&)> mListener;
    int mFrame = 0;
    bool mCounting = false;
    std::vector<std::string> mSetUp; ///< nodes of the warnings before the first frame (empty: none)
    WarningTally mTally;                 ///< written under the log's lock
    std::vector<const Node*> mWarned;    ///< likewise
};

} // namespace vdbshade::app
