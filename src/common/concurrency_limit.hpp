// A bound on how many operations of one kind run at once: acquire() gives a
// permit at once while fewer than the limit are out, otherwise when an earlier
// holder lets go. Holders that belong together (the searches of one request)
// share a claim, and freed places go round the claims that wait, first come
// first served within each, so that a claim with many waiting takes its turn
// like one with a single waiter. A claim put in the background (its request
// has answered, its holders go on unheard) holds at most a fair share of the
// places, so a request to come finds places free. Lives on the event loop,
// without locks. Permits keep the limit's state alive, so a holder may outlive
// the owner of the limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace chanrelay {

class ConcurrencyLimit {
    struct State;

public:
    struct Claim;

    // Holding one is being among those running; moving it hands that on.
    class Permit {
    public:
        Permit() = default;
        Permit(std::shared_ptr<State> state, std::shared_ptr<Claim> claim)
            : state_(std::move(state)), claim_(std::move(claim)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

    private:
        void release() noexcept;
        std::shared_ptr<State> state_;
        std::shared_ptr<Claim> claim_;
    };

    explicit ConcurrencyLimit(std::size_t limit);

    // A new claim for holders that belong together.
    std::shared_ptr<Claim> claim();
    // From now on the claim's holders run in the background: it gets a place
    // only while it holds fewer than limit / (claims holding or waiting + 1),
    // and at least one.
    static void to_background(Claim& claim);

    // Without a claim the permit is a claim of its own.
    boost::asio::awaitable<Permit> acquire(std::shared_ptr<Claim> claim = nullptr);

    std::size_t running() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace chanrelay
