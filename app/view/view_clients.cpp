/*
 * Tracks which pages are present by the time of their last request and by how many requests they
 * have waiting. Joining, asking and the presence check each drop the expired pages first, so no
 * timer is needed. The public calls and the waiting guard take the same mutex for each access, and
 * the guard doesn't hold it while its request waits.
 */
#include "view_clients.h"

#include <random>

namespace vdbshade::app {

void ViewClients::dropGone(Clock::time_point now)
{
    for (auto it = mClients.begin(); it != mClients.end();) {
        const bool gone = it->second.waiting == 0 && now - it->second.lastSeen > kViewClientTimeout;
        it = gone ? mClients.erase(it) : std::next(it);
    }
}

std::string ViewClients::join(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropGone(now);
    // Expired pages were dropped just above, so they don't use up places.
    if (mClients.size() >= kMaxViewClients) return {};
    // Not a secret (the token is): only a name that a stale page can't
    // take for a new one's.
    const std::string id = std::to_string(++mNext) + "-" + std::to_string(std::random_device()() % 100000);
    mClients[id].lastSeen = now;
    return id;
}

bool ViewClients::seen(const std::string& id, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropGone(now);
    const auto it = mClients.find(id);
    if (it == mClients.end()) return false;
    it->second.lastSeen = now;
    return true;
}

void ViewClients::leave(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mClients.erase(id);
}

bool ViewClients::any(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropGone(now);
    return !mClients.empty();
}

ViewClients::Waiting::Waiting(ViewClients& clients, std::string id) : mClients(clients), mId(std::move(id))
{
    std::lock_guard<std::mutex> lock(mClients.mMutex);
    if (const auto it = mClients.mClients.find(mId); it != mClients.mClients.end()) ++it->second.waiting;
}

// The page may have left during the wait, so it is looked up again and not brought back. Otherwise
// the silence is timed from the end of the wait: a request that waited 2 s leaves the full 5 s
// after it.
ViewClients::Waiting::~Waiting()
{
    std::lock_guard<std::mutex> lock(mClients.mMutex);
    if (const auto it = mClients.mClients.find(mId); it != mClients.mClients.end()) {
        --it->second.waiting;
        it->second.lastSeen = Clock::now();
    }
}

} // namespace vdbshade::app
