// The pages that look at the view. A page joins once and then keeps asking
// for the state; one that has not asked for kViewClientTimeout, and has no
// request waiting, has gone (a closed tab says nothing, or only "bye" when
// the browser lets it). While no page is left, nothing renders.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vdbshade::app {

/// The most pages at once; a page more is refused.
inline constexpr std::size_t kMaxViewClients = 4;
/// How long a page may keep silent before it counts as gone: longer than a
/// state request waits (2 s), with room for a slow network.
inline constexpr std::chrono::milliseconds kViewClientTimeout{5000};

class ViewClients
{
public:
    using Clock = std::chrono::steady_clock;

    /// A new page's id, or an empty text when kMaxViewClients are there.
    std::string join(Clock::time_point now = Clock::now());
    /// Counts a request of @a id as its sign of life; false when @a id is
    /// not a page that joined, or has gone.
    bool seen(const std::string& id, Clock::time_point now = Clock::now());
    void leave(const std::string& id);
    /// Whether any page is still there.
    bool any(Clock::time_point now = Clock::now());

    /// A request of a page that is waiting: the page is there meanwhile.
    class Waiting
    {
    public:
        Waiting(ViewClients& clients, std::string id);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        ViewClients& mClients;
        std::string mId;
    };

private:
    struct Client
    {
        Clock::time_point lastSeen;
        int waiting = 0;
    };
    /// Drops the pages that have gone; the lock held.
    void dropGone(Clock::time_point now);

    std::mutex mMutex;
    std::map<std::string, Client> mClients;
    uint64_t mNext = 0;
};

} // namespace vdbshade::app
