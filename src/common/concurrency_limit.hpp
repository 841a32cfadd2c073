// A bound on how many operations of one kind run at once: acquire() gives a
// permit at once while fewer than the limit are out, otherwise when an earlier
// holder lets go, first come first served. Lives on the event loop, without
// locks. Permits keep the limit's state alive, so a holder may outlive the
// owner of the limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace chanrelay {

class ConcurrencyLimit {
    struct State;

public:
    // Holding one is being among those running; moving it hands that on.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

    private:
        void release() noexcept;
        std::shared_ptr<State> state_;
    };

    explicit ConcurrencyLimit(std::size_t limit);

    boost::asio::awaitable<Permit> acquire();

    std::size_t running() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace chanrelay
