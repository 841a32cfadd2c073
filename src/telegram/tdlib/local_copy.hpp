// What TDLib last said of its local copy of a file, from its updateFile, so
// that a download can follow TDLib's progress without asking. (An answer is
// older than the updates TDLib sent after it, which the loop may have taken
// before the caller of the request resumes: answers are not taken here.)
#pragma once

#include "telegram/tdlib/loop_wait.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace chanrelay::telegram::tdlib {

struct LocalCopy {
    std::int64_t size = 0;            // of the whole file
    std::string path;                 // "" while TDLib has no copy
    std::int64_t download_offset = 0; // the offset of the file's download window
    std::int64_t prefix_size = 0;     // bytes in a row on disk from download_offset
    bool downloading = false;
    bool completed = false;
    ChangeSignal changed;      // notified after each take()
    std::uint64_t updates = 0; // take()s so far: tells a new update from one already seen

    // Takes the local state of a TDLib file object.
    void take(const boost::json::object& file);
    // Forgets the copy once TDLib has deleted it; later updates tell anew.
    void forget();
    // How many bytes in a row from `offset` TDLib said it has on disk (its
    // prefix counts from the download's offset, so only an offset at or past
    // that one is known).
    std::int64_t ready_from(std::int64_t offset) const;
    // Whether TDLib said it has bytes [offset, offset + size) on disk.
    bool holds(std::int64_t offset, std::int64_t size) const {
        return !path.empty() && (completed || (download_offset == offset && prefix_size >= size));
    }
};

} // namespace chanrelay::telegram::tdlib
