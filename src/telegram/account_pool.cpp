/*
 * Spreads Telegram calls over several already signed-in accounts and merges what they report. Each
 * Account keeps per-account counters (calls under way, open video streams, recent calls and answer
 * times by method, channels it resolved, history it read) that Attempt and CountedStream update
 * and choose reads to pick the cheapest free account for a call. failover sends a call to one
 * account after another while each fails with a flood wait or by leaving; hedged also starts a
 * second account when the first is slow, and the first answer wins. Post updates from every
 * account pass through one UpdateFilter before reaching the single sink. The sign-in methods
 * always throw, since accounts join already signed in.
 */
#include "telegram/account_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>

namespace chanrelay::telegram {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// With 32 samples kept, the oldest is dropped before each new one is added.
constexpr std::size_t latency_samples = 32;

// The last answer times of one method on one account.
class Latency {
public:
    void note(Clock::duration took) {
        if (samples_.size() == latency_samples) samples_.pop_front();
        samples_.push_back(took);
    }
    // Sorts a copy, so the samples keep their arrival order. For an even count it takes the upper
    // middle: samples of 10, 20, 30 and 40 ms give index 2, so 30 ms. With no samples there is no
    // median, and hedging falls back to its floor.
    std::optional<Clock::duration> median() const {
        if (samples_.empty()) return std::nullopt;
        std::vector<Clock::duration> sorted(samples_.begin(), samples_.end());
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        return sorted[sorted.size() / 2];
    }

private:
    std::deque<Clock::duration> samples_;
};

// A Method's underlying value is the index into the per-method arrays, which are sized
// all_methods.size().
std::size_t slot(Method method) { return static_cast<std::size_t>(method); }

} // namespace

struct AccountPool::Account {
    int index = 0;
    std::shared_ptr<Client> client;
    int in_flight = 0;    // calls under way
    int open_streams = 0; // video ranges being fetched
    // Open streams by (chat, post): readers of one file go to the account that has it.
    std::map<std::pair<std::int64_t, std::int64_t>, int> streaming;
    // When this account last resolved each username and chat itself.
    std::map<std::string, Clock::time_point> resolved_names;
    std::map<std::int64_t, Clock::time_point> resolved_chats;
    // Pruned only when recent_calls is asked, so it may hold stale times until then.
    std::array<std::deque<Clock::time_point>, all_methods.size()> recent; // calls started, by method
    std::array<Latency, all_methods.size()> latency;
    std::set<std::int64_t> history_chats; // chats whose last history page this account read
    int following = 0;                    // channels it follows
    bool left = false;                    // its session ended, logged once
    // Replaced in add by the pool's settings.
    std::chrono::seconds load_window{30};
    std::function<void(const Account&)> on_leaving; // records the end

    // Latches: the first time the client reports not signed in, the account is marked left and
    // on_leaving runs once. After that it stays unusable even if the status would later say signed
    // in.
    bool usable() {
        if (left) return false;
        if (client->status().signed_in) return true;
        left = true;
        on_leaving(*this);
        return false;
    }
    // Free when there is no wait for the method or the wait has already ended.
    bool free_for(Method method, Clock::time_point now) const {
        auto until = client->flood_wait_until(method);
        return !until || *until <= now;
    }
    // Drops start times older than the window before counting. With a 30 s window and now at 100
    // s, calls at 60, 75 and 90 s keep 75 and 90 (60 + 30 < 100), so 2. A call exactly at the
    // window's edge still counts.
    int recent_calls(Method method, Clock::time_point now) {
        auto& calls = recent[slot(method)];
        while (!calls.empty() && calls.front() + load_window < now)
            calls.pop_front();
        return static_cast<int>(calls.size());
    }
    // Known only while the resolution is strictly younger than age, so an account re-resolves a
    // channel once its record ages out.
    bool knows(std::int64_t chat, Clock::time_point now, std::chrono::seconds age) const {
        auto at = resolved_chats.find(chat);
        return at != resolved_chats.end() && now - at->second < age;
    }
    bool knows(const std::string& username, Clock::time_point now, std::chrono::seconds age) const {
        auto at = resolved_names.find(username);
        return at != resolved_names.end() && now - at->second < age;
    }
    // Records both the name and the chat, so a later call naming either one finds the account
    // knows the channel.
    void resolved(const std::string& username, std::int64_t chat, Clock::time_point now) {
        resolved_names[username] = now;
        resolved_chats[chat] = now;
    }
};

// What a call needs of the account it goes to.
struct AccountPool::Choice {
    Method method;                            // the method it is counted and hedged under
    std::vector<Method> needs;                // every method it may call
    std::optional<Method> needs_unless_known; // also needed unless the account knows the channel
    std::optional<std::string> username;      // the channel, when the call names it
    std::optional<std::int64_t> chat;
    std::optional<std::pair<std::int64_t, std::int64_t>> file; // (chat, post) of a video to read
    bool history = false; // a history page: the account that read the chat's last one, if free

    // pass_on uses this full list, so a wait on resolve counts as a reason to move on even for an
    // account that knew the channel.
    std::vector<Method> every_need() const {
        std::vector<Method> every = needs;
        if (needs_unless_known) every.push_back(*needs_unless_known);
        return every;
    }
};

namespace {

// Counts a call under way on its account, and times it.
class Attempt {
public:
    // Records the start among the recent calls before the call runs, so choices made meanwhile
    // already see this load. The recent_calls call prunes the deque first, so it does not grow
    // without bound.
    Attempt(AccountPool::AccountPtr account, Method method)
        : account_(std::move(account)), method_(method), started_(Clock::now()) {
        ++account_->in_flight;
        account_->recent_calls(method_, started_); // forgets the calls past the window
        account_->recent[slot(method_)].push_back(started_);
    }
    // The in-flight count drops on every exit, including a throw. A time reaches the latency
    // samples only through answered, so failures never affect the median.
    ~Attempt() { --account_->in_flight; }
    void answered() { account_->latency[slot(method_)].note(Clock::now() - started_); }

private:
    AccountPool::AccountPtr account_;
    Method method_;
    Clock::time_point started_;
};

// A failure that another account may not meet: the account is in a flood
// wait for the call's methods now, or has left.
bool pass_on(AccountPool::Account& account, const std::vector<Method>& needs) {
    // An account that has left always passes the call on. Otherwise it passes the call on only
    // when some needed method is in a flood wait at this moment, which may be one the failed call
    // itself caused.
    if (!account.usable()) return true;
    auto now = Clock::now();
    return std::any_of(needs.begin(), needs.end(),
                       [&](Method method) { return !account.free_for(method, now); });
}

} // namespace

AccountPool::AccountPool(PoolSettings settings) : settings_(settings) {}

AccountPool::~AccountPool() = default;

// If set_post_updates ran before, the new account is wired to the filter at once; otherwise
// set_post_updates wires it later.
void AccountPool::add(int index, std::shared_ptr<Client> client) {
    auto account = std::make_shared<Account>();
    account->index = index;
    account->client = std::move(client);
    account->load_window = settings_.load_window;
    account->on_leaving = [this](const Account& leaving) { record_leaving(leaving); };
    if (updates_) hear_updates(account);
    accounts_.push_back(std::move(account));
}

// Each change of a post is passed on once, whichever accounts heard it: a
// post added or edited to a text already passed on, or deleted already, is
// not passed on again.
struct AccountPool::UpdateFilter {
    // When the kept changes exceed 100000, both sets are cleared together, so a change seen before
    // the clearing can be passed on once more.
    static constexpr std::size_t remembered = 100000; // changes kept to compare with, then forgotten
    std::function<void(const PostUpdate&)> sink;
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> texts; // (chat, post) -> last text passed on
    std::set<std::pair<std::int64_t, std::int64_t>> deleted;

    // Each account's client calls this with its own index; the first account to report a change is
    // the one whose index is passed on.
    void hear(const PostUpdate& update, int account) {
        if (texts.size() + deleted.size() > remembered) {
            texts.clear();
            deleted.clear();
        }
        if (update.kind == PostUpdate::Kind::deleted) {
            PostUpdate fresh{update.kind, update.chat_id, std::nullopt, {}};
            // Only ids not yet seen deleted go on. With ids {5, 6} and 5 already deleted, the sink
            // gets {6}; with both already deleted it gets nothing.
            for (std::int64_t id : update.ids)
                if (deleted.insert({update.chat_id, id}).second) fresh.ids.push_back(id);
            if (!fresh.ids.empty()) sink(fresh);
            return;
        }
        // An update without a message carries nothing to compare, so it is dropped.
        if (!update.message) return;
        const std::pair<std::int64_t, std::int64_t> post{update.chat_id, update.message->id};
        // A late edit or addition from a slower account does not bring back a post already
        // deleted.
        if (deleted.contains(post)) return;
        // The first text seen for a post is stored and passed on; the same text from another
        // account is a duplicate and stops here.
        auto [known, inserted] = texts.try_emplace(post, update.message->text);
        if (!inserted) {
            if (known->second == update.message->text) return;
            known->second = update.message->text;
        }
        // The copy carries the reporting account, which account_of later uses to pick the account
        // for the post's file.
        PostUpdate tagged = update;
        tagged.message->account = account;
        sink(tagged);
    }
};

void AccountPool::hear_updates(const AccountPtr& account) {
    // Captures the filter, not the pool, so it keeps working on the filter that was current when
    // it was wired.
    account->client->set_post_updates([filter = updates_, index = account->index](const PostUpdate& update) {
        filter->hear(update, index);
    });
}

void AccountPool::set_post_updates(std::function<void(const PostUpdate&)> sink) {
    // A new filter replaces the old one, forgetting what it remembered, and every account is
    // rewired to it.
    updates_ = std::make_shared<UpdateFilter>();
    updates_->sink = std::move(sink);
    for (const auto& account : accounts_)
        hear_updates(account);
}

// Reads left and the client status directly rather than usable(), so counting does not itself mark
// other accounts as left and log them from inside this log.
void AccountPool::record_leaving(const Account& leaving) const {
    // Whether requests still succeed depends on the accounts still signed in.
    auto serving = std::count_if(accounts_.begin(), accounts_.end(), [&](const AccountPtr& account) {
        return account.get() != &leaving && !account->left && account->client->status().signed_in;
    });
    if (serving > 0)
        spdlog::error("account {}: Telegram ended this account's session (signed out or revoked on another "
                      "device); it leaves the pool and the other accounts go on serving ({} signed in) until "
                      "the service is restarted, which signs it in again",
                      leaving.index, serving);
    else
        spdlog::error("account {}: Telegram ended this account's session (signed out or revoked on another "
                      "device); it was the last account signed in: every request fails until the service is "
                      "restarted, which signs the accounts in again",
                      leaving.index);
}

// Lists every account, including those that have left.
std::vector<AccountStatus> AccountPool::accounts() const {
    std::vector<AccountStatus> out;
    for (const auto& account : accounts_)
        out.push_back({account->index, account->client->status(), account->open_streams});
    return out;
}

// Calling usable() here may mark accounts as left and log them.
int AccountPool::signed_in_count() const {
    return static_cast<int>(std::count_if(accounts_.begin(), accounts_.end(),
                                          [](const AccountPtr& account) { return account->usable(); }));
}

// The connection text comes from the first account, replaced by the first connected one. The pool
// counts as connected when any account is both signed in and connected.
ClientStatus AccountPool::status() const {
    ClientStatus whole;
    bool any_usable = false;
    // A method waits for the pool as a whole while every usable account waits
    // on it: then for the shortest of their waits.
    std::map<Method, std::chrono::seconds> waits;
    std::set<Method> open;
    for (const auto& account : accounts_) {
        ClientStatus status = account->client->status();
        if (whole.connection.empty() || (status.connected && !whole.connected))
            whole.connection = status.connection;
        whole.connected = whole.connected || (status.signed_in && status.connected);
        if (!account->usable()) continue;
        any_usable = true;
        whole.signed_in = true;
        // A method some usable account is free for goes into open and is reported without a wait.
        // For example, if account A waits 10 s and account B waits 40 s on search, the pool waits
        // 10 s; if a third account is free, the pool reports no wait.
        for (Method method : all_methods) {
            auto wait = status.flood_waits.find(method);
            if (wait == status.flood_waits.end()) {
                open.insert(method);
                continue;
            }
            auto& shortest = waits.try_emplace(method, wait->second).first->second;
            shortest = std::min(shortest, wait->second);
        }
    }
    // With no usable account, the first account's own status is reported as it is, including its
    // signed-out state and waits.
    if (!any_usable && !accounts_.empty()) return accounts_.front()->client->status();
    for (const auto& [method, wait] : waits) {
        if (open.contains(method)) continue;
        whole.flood_waits[method] = wait;
        // The overall wait is the longest of the per-method waits that remain.
        whole.flood_wait = std::max(whole.flood_wait.value_or(wait), wait);
    }
    return whole;
}

// Gives no wait as soon as one usable account is free for the method; otherwise the soonest end
// among the usable accounts. With no usable account it also gives no wait.
std::optional<Clock::time_point> AccountPool::flood_wait_until(Method method) const {
    std::optional<Clock::time_point> soonest;
    for (const auto& account : accounts_) {
        if (!account->usable()) continue;
        auto until = account->client->flood_wait_until(method);
        if (!until) return std::nullopt;
        soonest = std::min(soonest.value_or(*until), *until);
    }
    return soonest;
}

bool AccountPool::is_connected() const { return status().connected; }

// Only the first account is connected, and only when the pool as a whole is not connected already.
Task<void> AccountPool::connect() {
    if (accounts_.empty()) throw std::runtime_error("no account has joined the pool");
    if (!is_connected()) co_await accounts_.front()->client->connect();
}

// Asks the usable accounts in order, ignoring their failures, and takes the first user returned.
Task<std::optional<User>> AccountPool::get_me() {
    for (const auto& account : accounts_) {
        if (!account->usable()) continue;
        try {
            auto me = co_await account->client->get_me();
            if (me) co_return me;
        } catch (const std::exception&) {
            // Another account may still be signed in.
        }
    }
    // If no usable account answered, the first account is asked again, and its answer or exception
    // is the result.
    if (accounts_.empty()) co_return std::nullopt;
    // None answered: the first account's own answer or failure.
    auto me = co_await accounts_.front()->client->get_me();
    co_return me;
}

namespace {
[[noreturn]] void refuse_sign_in() {
    throw std::logic_error("accounts of a pool sign in before they join it");
}
} // namespace

Task<void> AccountPool::console_sign_in() { refuse_sign_in(); }
Task<std::string> AccountPool::begin_qr_sign_in() { refuse_sign_in(); }
Task<QrOutcome> AccountPool::wait_qr_sign_in(std::chrono::milliseconds) { refuse_sign_in(); }
Task<std::string> AccountPool::export_session() { refuse_sign_in(); }

// Skips accounts already tried, unusable accounts, and accounts waiting on a needed method;
// resolve counts as needed only when the account does not know the channel. Returns null when no
// account is left.
AccountPool::AccountPtr AccountPool::choose(const Choice& choice, const std::set<int>& tried) const {
    auto now = Clock::now();
    AccountPtr best;
    long best_cost = std::numeric_limits<long>::max();
    for (const auto& account : accounts_) {
        if (tried.contains(account->index) || !account->usable()) continue;
        bool known = (choice.chat && account->knows(*choice.chat, now, settings_.channel_age)) ||
                     (choice.username && account->knows(*choice.username, now, settings_.channel_age));
        auto free = [&](Method method) { return account->free_for(method, now); };
        if (!std::all_of(choice.needs.begin(), choice.needs.end(), free)) continue;
        if (choice.needs_unless_known && !known && !free(*choice.needs_unless_known)) continue;
        // Readers of one file stay on the account that has it.
        if (choice.file && account->streaming.contains(*choice.file)) return account;
        if (choice.history && choice.chat && account->history_chats.contains(*choice.chat)) return account;
        // The cost of sending the call here, in calls: each under way counts
        // four, each recent one of the method one, resolving the channel first two.
        long cost = 4L * account->in_flight + account->recent_calls(choice.method, now) + (known ? 0 : 2);
        if (choice.file) cost += 8L * account->open_streams;
        if (cost < best_cost) {
            best = account;
            best_cost = cost;
        }
    }
    return best;
}

// An account's end is its latest wait among the needed methods; a free account ends at the epoch
// and so wins. Only needs count, not needs_unless_known.
AccountPool::AccountPtr AccountPool::soonest_free(const Choice& choice) const {
    AccountPtr best;
    Clock::time_point best_end = Clock::time_point::max();
    for (const auto& account : accounts_) {
        if (!account->usable()) continue;
        Clock::time_point end{};
        for (Method method : choice.needs)
            if (auto until = account->client->flood_wait_until(method)) end = std::max(end, *until);
        if (!best || end < best_end) {
            best = account;
            best_end = end;
        }
    }
    // Falls back to the first account even if it has left. It throws only when the pool has no
    // accounts.
    if (!best && !accounts_.empty()) best = accounts_.front(); // it gives its own refusal
    if (!best) throw std::runtime_error("Telegram client is not signed in yet");
    return best;
}

// Sends the call to the chosen account, and on to the next free one each
// time an account answers with a flood wait (or leaves) meanwhile.
template <typename T>
Task<T> AccountPool::failover(const Choice& choice, std::function<Task<T>(AccountPtr)> call) {
    // Each account is tried at most once, so the loop ends. Only a failure that pass_on accepts
    // moves on; any other failure is rethrown as it came.
    std::set<int> tried;
    for (;;) {
        AccountPtr account = choose(choice, tried);
        if (!account) {
            AccountPtr waiting = soonest_free(choice);
            // This last call is not counted by an Attempt, and its answer or exception is final.
            T last = co_await call(waiting);
            co_return last;
        }
        tried.insert(account->index);
        std::exception_ptr failure;
        try {
            Attempt attempt(account, choice.method);
            T answer = co_await call(account);
            attempt.answered();
            co_return answer;
        } catch (...) { failure = std::current_exception(); }
        if (!pass_on(*account, choice.every_need())) std::rethrow_exception(failure);
    }
}

namespace {

// The attempts of one hedged call: the first answer settles it, and the
// attempts still under way then finish into it unheard.
template <typename T> struct Race {
    // Shared with every attempt, so attempts still running after hedged returns write into it
    // unheard.
    explicit Race(const asio::any_io_executor& executor) : wake(executor) {}
    // Never expires on its own except at the hedge time; each attempt cancels it to wake the
    // waiting loop.
    asio::steady_timer wake; // cancelled at each attempt's end
    std::optional<T> answer;
    std::exception_ptr failure; // an attempt's failure that is the call's answer
    int running = 0;
    int passed_on = 0; // attempts that ended in a flood wait, not yet sent on
};

// Only the first answer or kept failure settles the race; later answers are dropped. A failure
// that pass_on accepts is not kept but counted in passed_on, so the loop starts another account.
template <typename T>
Task<void> run_attempt(std::shared_ptr<Race<T>> race, AccountPool::AccountPtr account, Method method,
                       std::vector<Method> needs, std::function<Task<T>(AccountPool::AccountPtr)> call) {
    std::exception_ptr failure;
    try {
        Attempt attempt(account, method);
        T answer = co_await call(account);
        attempt.answered();
        if (!race->answer && !race->failure) race->answer = std::move(answer);
    } catch (...) { failure = std::current_exception(); }
    // The running count drops before the wake, so the loop sees this attempt as ended when it
    // looks again.
    --race->running;
    if (failure) {
        if (pass_on(*account, needs))
            ++race->passed_on;
        else if (!race->answer && !race->failure)
            race->failure = failure;
    }
    // The loop checks the race's state at the top of each turn before waiting again.
    race->wake.cancel();
}

} // namespace

// Like failover, and when the account has not answered within its hedge
// delay the call also goes to a second free account; the first answer wins.
template <typename T>
Task<T> AccountPool::hedged(const Choice& choice, std::function<Task<T>(AccountPtr)> call) {
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race<T>>(executor);
    std::set<int> tried;
    auto start = [&](const AccountPtr& account) {
        tried.insert(account->index);
        ++race->running;
        asio::co_spawn(executor, run_attempt<T>(race, account, choice.method, choice.every_need(), call),
                       asio::detached);
    };
    // The hedge delay is the larger of the floor and the median times the factor, capped at the
    // ceiling. With a 200 ms floor, factor 3 and 2 s ceiling, a 300 ms median gives 900 ms and a 1
    // s median gives 2 s. With no median, the floor is used.
    auto hedge_delay = [&](const AccountPtr& account) {
        auto median = account->latency[slot(choice.method)].median();
        auto delay = std::chrono::duration_cast<Clock::duration>(settings_.hedge_floor);
        if (median) delay = std::max(delay, *median * settings_.hedge_factor);
        return std::min(delay, std::chrono::duration_cast<Clock::duration>(settings_.hedge_ceiling));
    };
    AccountPtr first = choose(choice, tried);
    // With no free account, the soonest-free account is called directly, uncounted, and its answer
    // or refusal is final.
    if (!first) {
        AccountPtr waiting = soonest_free(choice);
        T refused = co_await call(waiting);
        co_return refused;
    }
    start(first);
    std::optional<Clock::time_point> hedge_at = Clock::now() + hedge_delay(first);
    for (;;) {
        if (race->answer) co_return std::move(*race->answer);
        if (race->failure) std::rethrow_exception(race->failure);
        // An attempt may run to its end inside co_spawn: each start is
        // followed by a look at what has ended.
        if (race->passed_on > 0) {
            // A replacement resets the hedge time to its own delay. If no account is free, the
            // passed-on attempt is dropped, and running may reach zero below.
            --race->passed_on;
            if (AccountPtr next = choose(choice, tried)) {
                hedge_at = Clock::now() + hedge_delay(next);
                start(next);
            }
            continue;
        }
        // Reached only when every started attempt passed on and no replacement was left to start.
        if (race->running == 0) {
            // Every account tried waits: the soonest free refuses it at once.
            AccountPtr waiting = soonest_free(choice);
            T refused = co_await call(waiting);
            co_return refused;
        }
        if (hedge_at && Clock::now() >= *hedge_at) {
            // Cleared before choosing, so at most one hedge is made per call even when no second
            // account is free.
            hedge_at.reset(); // one hedge for a call
            if (AccountPtr second = choose(choice, tried)) start(second);
            continue;
        }
        // With no hedge pending, the wait lasts until an attempt ends and cancels it.
        race->wake.expires_at(hedge_at.value_or(Clock::time_point::max()));
        // as_tuple returns the cancellation as a value instead of throwing it, so a wake-up simply
        // loops.
        co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

namespace {

// The calls on one account. Each takes its arguments by value: a hedged
// attempt may outlive the request that started it.
Task<Channel> resolve_on(AccountPool::AccountPtr account, std::string username,
                         std::function<void(const std::string&, std::int64_t)> note) {
    // The resolution is recorded both on the account and, through note, for the pool.
    Channel found = co_await account->client->resolve_channel(username);
    account->resolved(username, found.chat_id, Clock::now());
    note(username, found.chat_id);
    co_return found;
}

// The channel as the account knows it: resolved first when it has not
// resolved it itself (TDLib knows a chat only once it has found it).
Task<Channel> known_on(const AccountPool::AccountPtr& account, const Channel& channel,
                       const std::optional<std::string>& username, std::chrono::seconds age) {
    // Returns the channel as given when no username is known or the account resolved the chat
    // within age.
    if (!username || account->knows(channel.chat_id, Clock::now(), age)) co_return channel;
    Channel target = co_await account->client->resolve_channel(*username);
    account->resolved(*username, target.chat_id, Clock::now());
    co_return target;
}

Task<std::vector<MessageRecord>> search_before_on(AccountPool::AccountPtr account, Channel channel,
                                                  std::optional<std::string> username, std::string query,
                                                  std::int64_t limit, std::int64_t from_message_id,
                                                  std::chrono::seconds age) {
    Channel target = co_await known_on(account, channel, username, age);
    std::vector<MessageRecord> records;
    // A from_message_id of 0 means search from the newest message.
    if (from_message_id == 0)
        records = co_await account->client->search_messages(target, query, limit);
    else
        records = co_await account->client->search_messages_before(target, query, limit, from_message_id);
    // Tags each record with the account, so later fetches of its file go to the same account.
    for (auto& record : records)
        record.account = account->index;
    co_return records;
}

Task<std::vector<MessageRecord>> history_on(AccountPool::AccountPtr account, Channel channel,
                                            std::optional<std::string> username, std::int64_t from_message_id,
                                            int limit, std::chrono::seconds age) {
    Channel target = co_await known_on(account, channel, username, age);
    // Marked before the fetch so the next page is steered here, and unmarked on failure so it is
    // not. The key is the given chat id, not the re-resolved one.
    account->history_chats.insert(channel.chat_id);
    std::vector<MessageRecord> page;
    try {
        page = co_await account->client->get_history(target, from_message_id, limit);
    } catch (...) {
        account->history_chats.erase(channel.chat_id);
        throw;
    }
    for (auto& record : page)
        record.account = account->index;
    co_return page;
}

Task<void> follow_on(AccountPool::AccountPtr account, Channel channel, std::optional<std::string> username,
                     bool join, std::chrono::seconds age) {
    Channel target = co_await known_on(account, channel, username, age);
    co_await account->client->follow_channel(target, join);
}

} // namespace

// Records without a value are skipped. With a username, the resolution is credited to the serving
// account and noted in names_, as resolve_channel does.
void AccountPool::took(const AccountPtr& account, const std::optional<std::string>& username,
                       std::optional<MessageRecord>& record) {
    if (!record) return;
    record->account = account->index;
    if (!username) return;
    account->resolved(*username, record->chat_id, Clock::now());
    names_->note(*username, record->chat_id);
}

Task<Channel> AccountPool::resolve_channel(const std::string& username) {
    Choice choice{Method::resolve, {Method::resolve}, std::nullopt, username, std::nullopt, std::nullopt};
    // An attempt that loses the race may end after the pool: it holds what it notes into.
    std::function<void(const std::string&, std::int64_t)> note =
        [names = names_](const std::string& name, std::int64_t chat) { names->note(name, chat); };
    std::function<Task<Channel>(AccountPtr)> call = [username, note](AccountPtr account) {
        return resolve_on(std::move(account), username, note);
    };
    Channel channel = co_await hedged<Channel>(choice, std::move(call));
    co_return channel;
}

// Knows only names seen through resolve_channel or took.
std::optional<std::string> AccountPool::username_of(std::int64_t chat) const {
    auto named = names_->usernames.find(chat);
    if (named == names_->usernames.end()) return std::nullopt;
    return named->second;
}

// An account that has not resolved the channel itself (TDLib knows a chat
// only once it has found it) resolves it first, by the username it was
// resolved from.
Task<std::vector<MessageRecord>> AccountPool::search_messages(const Channel& channel,
                                                              const std::string& query, std::int64_t limit) {
    auto found = co_await search_messages_before(channel, query, limit, 0);
    co_return found;
}

Task<std::vector<MessageRecord>> AccountPool::search_messages_before(const Channel& channel,
                                                                     const std::string& query,
                                                                     std::int64_t limit,
                                                                     std::int64_t from_message_id) {
    std::optional<std::string> username = username_of(channel.chat_id);
    Choice choice{Method::search, {Method::search}, Method::resolve,
                  std::nullopt,   channel.chat_id,  std::nullopt};
    // Without a username the account cannot resolve first, so resolve is not required and any
    // account free for search may be chosen.
    if (!username) choice.needs_unless_known.reset();
    std::function<Task<std::vector<MessageRecord>>(AccountPtr)> call =
        [channel, query, limit, from_message_id, username, age = settings_.channel_age](AccountPtr account) {
            return search_before_on(std::move(account), channel, username, query, limit, from_message_id,
                                    age);
        };
    auto found = co_await hedged<std::vector<MessageRecord>>(choice, std::move(call));
    co_return found;
}

Task<std::vector<MessageRecord>> AccountPool::get_history(const Channel& channel,
                                                          std::int64_t from_message_id, int limit) {
    std::optional<std::string> username = username_of(channel.chat_id);
    Choice choice{Method::history, {Method::history}, Method::resolve,
                  std::nullopt,    channel.chat_id,   std::nullopt};
    choice.history = true;
    if (!username) choice.needs_unless_known.reset();
    std::function<Task<std::vector<MessageRecord>>(AccountPtr)> call =
        [channel, from_message_id, limit, username, age = settings_.channel_age](AccountPtr account) {
            return history_on(std::move(account), channel, username, from_message_id, limit, age);
        };
    // History goes through failover, so only one account reads a page at a time.
    auto page = co_await failover<std::vector<MessageRecord>>(choice, std::move(call));
    co_return page;
}

Task<void> AccountPool::follow_channel(const Channel& channel, bool join) {
    // A channel already followed through the pool is not followed again.
    if (followers_.contains(channel.chat_id)) co_return;
    std::optional<std::string> username = username_of(channel.chat_id);
    std::vector<AccountPtr> order;
    for (const auto& account : accounts_)
        if (account->usable()) order.push_back(account);
    // Accounts following the fewest channels come first; the stable sort keeps pool order among
    // equals.
    std::stable_sort(order.begin(), order.end(),
                     [](const AccountPtr& a, const AccountPtr& b) { return a->following < b->following; });
    if (order.empty()) throw std::runtime_error("Telegram client is not signed in yet");
    std::exception_ptr refused;
    for (const auto& account : order) {
        try {
            co_await follow_on(account, channel, username, join, settings_.channel_age);
            ++account->following;
            followers_[channel.chat_id] = account;
            co_return;
        } catch (const ChannelsTooMuch&) {
            refused = std::current_exception(); // another account may have room
        }
    }
    std::rethrow_exception(refused);
}

// Only channels followed through this pool are unfollowed; the mapping and the account's count are
// dropped before the call is awaited.
Task<void> AccountPool::unfollow_channel(const Channel& channel) {
    auto follower = followers_.find(channel.chat_id);
    if (follower == followers_.end()) co_return;
    AccountPtr account = follower->second;
    followers_.erase(follower);
    --account->following;
    co_await account->client->unfollow_channel(channel);
}

Task<std::optional<MessageRecord>>
AccountPool::get_message(const std::optional<std::string>& channel_username, std::int64_t id) {
    // Download is needed too, because the returned record's account is the one later used to fetch
    // the file. When the pool knows the chat, the call sticks to an account already streaming this
    // post.
    Choice choice{Method::message, {Method::message, Method::download},
                  Method::resolve, channel_username,
                  std::nullopt,    std::nullopt};
    if (channel_username)
        if (auto chat = names_->chats.find(*channel_username); chat != names_->chats.end())
            choice.file = {{chat->second, id}};
    std::function<Task<std::optional<MessageRecord>>(AccountPtr)> call = [username = channel_username,
                                                                          id](AccountPtr account) {
        return account->client->get_message(username, id);
    };
    AccountPtr served;
    // Captures by reference, which holds because failover is awaited within this frame; served
    // ends as the last account called.
    std::function<Task<std::optional<MessageRecord>>(AccountPtr)> noted = [&call,
                                                                           &served](AccountPtr account) {
        served = account;
        return call(std::move(account));
    };
    auto found = co_await failover<std::optional<MessageRecord>>(choice, std::move(noted));
    if (served) took(served, channel_username, found);
    co_return found;
}

Task<std::vector<std::optional<MessageRecord>>>
AccountPool::get_messages_by_id(const std::optional<std::string>& channel_username,
                                const std::vector<std::int64_t>& ids) {
    // Missing messages stay empty, and took skips them.
    Choice choice{Method::message, {Method::message, Method::download},
                  Method::resolve, channel_username,
                  std::nullopt,    std::nullopt};
    AccountPtr served;
    std::function<Task<std::vector<std::optional<MessageRecord>>>(AccountPtr)> call =
        [&served, username = channel_username, ids](AccountPtr account) {
            served = account;
            return account->client->get_messages_by_id(username, ids);
        };
    auto found = co_await failover<std::vector<std::optional<MessageRecord>>>(choice, std::move(call));
    if (served)
        for (auto& record : found)
            took(served, channel_username, record);
    co_return found;
}

// Throws when the account has left or no account has the record's index, since the file must come
// from the account that fetched the message.
AccountPool::AccountPtr AccountPool::account_of(const MessageRecord& message) const {
    for (const auto& account : accounts_)
        if (account->index == message.account) {
            if (!account->usable())
                throw std::runtime_error(
                    fmt::format("account {} fetched this message and has left the service; fetch it again",
                                message.account));
            return account;
        }
    throw std::runtime_error(
        fmt::format("no account {} is signed in to fetch this message's file", message.account));
}

// No failover: only the account that fetched the message is used, and its failure is final.
Task<std::optional<std::string>> AccountPool::download_media(const MessageRecord& message) {
    AccountPtr account = account_of(message);
    Attempt attempt(account, Method::download);
    auto media = co_await account->client->download_media(message);
    attempt.answered();
    co_return media;
}

namespace {

// A video range of one account, counted among its open streams while it lives.
class CountedStream final : public PieceStream {
public:
    // While it lives, the account counts one more open stream and one more reader of this file;
    // choose uses both to steer file reads.
    CountedStream(AccountPool::AccountPtr account, std::pair<std::int64_t, std::int64_t> file,
                  std::unique_ptr<PieceStream> inner)
        : account_(std::move(account)), file_(file), inner_(std::move(inner)) {
        ++account_->open_streams;
        ++account_->streaming[file_];
    }
    ~CountedStream() override {
        // The inner stream is destroyed first, so the account counts as streaming for as long as
        // its range is open.
        inner_.reset();
        --account_->open_streams;
        if (--account_->streaming[file_] == 0) account_->streaming.erase(file_);
    }
    asio::awaitable<std::optional<Piece>> next() override { return inner_->next(); }

private:
    AccountPool::AccountPtr account_;
    std::pair<std::int64_t, std::int64_t> file_;
    std::unique_ptr<PieceStream> inner_;
};

} // namespace

std::unique_ptr<PieceStream> AccountPool::download_range(const MessageRecord& message, std::int64_t offset,
                                                         std::int64_t count, std::int64_t piece_size) {
    AccountPtr account = account_of(message);
    auto inner = account->client->download_range(message, offset, count, piece_size);
    return std::make_unique<CountedStream>(account, std::pair{message.chat_id, message.id}, std::move(inner));
}

} // namespace chanrelay::telegram
