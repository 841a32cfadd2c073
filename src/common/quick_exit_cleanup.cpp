#include "common/quick_exit_cleanup.hpp"

#include <cstdlib>
#include <mutex>

namespace chanrelay {

namespace {

struct Kept {
    std::mutex mutex;
    std::list<QuickExitCleanup::Undo> undos;
};

// Never destroyed: an exit handler may still reach it after static
// destruction has begun.
Kept& kept() {
    static Kept* const state = new Kept;
    return *state;
}

void undo_all() noexcept {
    Kept& state = kept();
    // Waits for an act under way on another thread, so that its undo is kept.
    std::lock_guard lock(state.mutex);
    // Kept as they are: a scope on another thread may still forget its own.
    for (const QuickExitCleanup::Undo& undo : state.undos) {
        if (!undo) continue;
        try {
            undo();
        } catch (...) {} // the process is ending: the other undos still run
    }
}

} // namespace

QuickExitCleanup::QuickExitCleanup(const std::function<Undo()>& act) {
    static std::once_flag handler;
    std::call_once(handler, [] { std::at_quick_exit(undo_all); });
    Kept& state = kept();
    std::lock_guard lock(state.mutex);
    state.undos.push_front(act());
    undo_ = state.undos.begin();
}

QuickExitCleanup::~QuickExitCleanup() {
    Kept& state = kept();
    std::lock_guard lock(state.mutex);
    state.undos.erase(undo_);
}

} // namespace chanrelay
