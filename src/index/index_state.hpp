// What the post index keeps for the whole run, composed by RuntimeState: the
// index itself (none without --index) and the sync that fills it.
#pragma once

#include "index/post_index.hpp"

#include <memory>

namespace chanrelay::index {

class Sync;

struct IndexState {
    std::shared_ptr<PostIndex> posts;
    std::shared_ptr<Sync> sync;
};

} // namespace chanrelay::index
