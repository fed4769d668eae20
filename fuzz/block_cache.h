// The fuzzer's cache of large blocks (block_cache.cpp): what one input lost.
#pragma once

namespace vdbshade::fuzz {

/// Keeps and hands out large blocks from now on. Not while replaying: a
/// block handed out again keeps the allocation stack of its first use, and
/// the leak checks of the replays would name the wrong one.
void UseBlockCache();

/// From now on, the large blocks allocated are followed until freed.
void FollowLargeBlocks();

/// Takes back every large block allocated since FollowLargeBlocks and not
/// freed: the input is done and nothing holds them (OpenVDB's known leak).
void ReclaimLargeBlocks();

} // namespace vdbshade::fuzz
