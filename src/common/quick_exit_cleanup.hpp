// What the process must not leave behind however it ends. It always ends
// with std::quick_exit (at the end of main, and at once on a second stop
// signal, from the thread that heard it), which unwinds no stack and runs no
// destructor, only the at_quick_exit handlers. So a scope that must undo
// what it did on its way out (remove a temporary file, turn a terminal's
// echo back on) also keeps the undo here for as long as it lasts, and the
// one handler runs every undo still kept when the process ends.
#pragma once

#include <functional>
#include <list>

namespace chanrelay {

class QuickExitCleanup {
public:
    using Undo = std::function<void()>;

    // Runs `act`, which does what is to be undone and gives the undo for it
    // (empty when it did nothing), as one step for a quick exit on another
    // thread: that exit ends the process before `act` or after the undo is
    // kept. `act` throws to fail; nothing is kept then.
    explicit QuickExitCleanup(const std::function<Undo()>& act);
    // Forgets the undo without running it: on its way out the scope undoes,
    // or keeps, what it did itself.
    ~QuickExitCleanup();
    QuickExitCleanup(const QuickExitCleanup&) = delete;
    QuickExitCleanup& operator=(const QuickExitCleanup&) = delete;

private:
    std::list<Undo>::iterator undo_;
};

} // namespace chanrelay
