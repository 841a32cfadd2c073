#include "telegram/account_pool.hpp"

#include "support/memory_client.hpp"
#include "telegram/tdlib/captured_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chanrelay::telegram {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MemoryChannel;
using testing::MemoryClient;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t chat = 100;

// A memory client that answers its next call of a method with Telegram's
// 429: its flood wait on that method begins then, after the call reached it.
class FloodingClient : public MemoryClient {
public:
    std::map<Method, std::chrono::seconds> answer_429;
    int refused_429 = 0;

    Task<Channel> resolve_channel(const std::string& username) override {
        flood_if_asked(Method::resolve);
        return MemoryClient::resolve_channel(username);
    }
    Task<std::vector<MessageRecord>> search_messages(const Channel& channel, const std::string& query,
                                                     std::int64_t limit) override {
        flood_if_asked(Method::search);
        return MemoryClient::search_messages(channel, query, limit);
    }

private:
    void flood_if_asked(Method method) {
        auto asked = answer_429.find(method);
        if (asked == answer_429.end()) return;
        const std::chrono::seconds wait = asked->second;
        flood_waits_until[method] = Clock::now() + wait;
        answer_429.erase(asked);
        ++refused_429;
        throw std::runtime_error("Too Many Requests: retry after " + std::to_string(wait.count()));
    }
};

// Account k's client: signed in, connected, with one channel "chan" whose
// message 7 says which account answered and carries video file 70 + k.
std::shared_ptr<FloodingClient> account_client(int k) {
    auto client = std::make_shared<FloodingClient>();
    client->signed_in = true;
    client->connected = true;
    client->me = User{"account " + std::to_string(k)};
    MessageRecord message = testing::text_message(7, "link from account " + std::to_string(k));
    message.chat_id = chat;
    message.video_file_id = 70 + k;
    message.video = VideoInfo{8, "video/mp4", "v.mp4", "unique-7"};
    client->channels["chan"] = MemoryChannel{chat, {message}};
    MessageRecord other = testing::text_message(8, "other post of account " + std::to_string(k));
    other.chat_id = chat;
    other.video_file_id = 80 + k;
    client->channels["chan"].messages.push_back(other);
    client->files[70 + k] = "abcdefgh";
    client->files[80 + k] = "ijklmnop";
    return client;
}

// The bytes of the next piece of a stream; "" at its end.
std::string next_bytes(boost::asio::io_context& loop, PieceStream& stream);

template <typename T> T run(boost::asio::io_context& loop, Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    loop.restart();
    while (!result && !failure)
        loop.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

std::string next_bytes(boost::asio::io_context& loop, PieceStream& stream) {
    std::string bytes;
    if (auto piece = run(loop, stream.next())) append_piece(bytes, *piece);
    return bytes;
}

class AccountPoolTest : public ::testing::Test {
protected:
    void make_pool(int accounts, PoolSettings settings = {}) {
        pool = std::make_shared<AccountPool>(settings);
        for (int k = 0; k < accounts; ++k) {
            clients.push_back(account_client(k));
            pool->add(k, clients.back());
        }
    }
    // Which accounts searched, in order of the accounts.
    std::vector<std::size_t> searches() const {
        std::vector<std::size_t> counts;
        for (const auto& client : clients)
            counts.push_back(client->searches.size());
        return counts;
    }
    std::vector<MessageRecord> search(const std::string& query = "link") {
        return run(loop, pool->search_messages(Channel{chat}, query, 10));
    }

    boost::asio::io_context loop;
    std::shared_ptr<AccountPool> pool;
    std::vector<std::shared_ptr<FloodingClient>> clients;
};

// Where one search goes, after the channel was resolved by account 0.
TEST_F(AccountPoolTest, SearchGoesToAFreeAccountPreferringTheOneThatResolved) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::shared_ptr<FloodingClient>>&)> arrange;
        int answered_by;                   // the account whose record comes back
        std::vector<std::size_t> searched; // search calls that reached each account
        std::vector<std::size_t> resolved; // resolve calls that reached each account
    };
    const auto wait = [](auto& client, Method method, std::chrono::seconds left) {
        client->flood_waits_until[method] = Clock::now() + left;
    };
    const Case cases[] = {
        {"all free: the account that resolved the channel", [](auto&) {}, 0, {1, 0, 0}, {1, 0, 0}},
        {"it waits on search: another resolves it and searches",
         [&](auto& c) { wait(c[0], Method::search, 60s); },
         1,
         {0, 1, 0},
         {1, 1, 0}},
        {"it waits on resolve only: it still searches what it resolved",
         [&](auto& c) { wait(c[0], Method::resolve, 60s); },
         0,
         {1, 0, 0},
         {1, 0, 0}},
        {"the others wait on resolve: the free one that can resolve",
         [&](auto& c) {
             wait(c[0], Method::search, 60s);
             wait(c[1], Method::resolve, 60s);
         },
         2,
         {0, 0, 1},
         {1, 0, 1}},
        {"it answers 429: the call goes on at once to another",
         [](auto& c) { c[0]->answer_429[Method::search] = 30s; },
         1,
         {0, 1, 0},
         {1, 1, 0}},
        {"it was revoked: it is left out", [](auto& c) { c[0]->signed_in = false; }, 1, {0, 1, 0}, {1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clients.clear();
        make_pool(3);
        ASSERT_EQ(run(loop, pool->resolve_channel("chan")).chat_id, chat);
        c.arrange(clients);
        auto found = search();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].account, c.answered_by);
        EXPECT_EQ(found[0].text, "link from account " + std::to_string(c.answered_by));
        EXPECT_EQ(searches(), c.searched);
        std::vector<std::size_t> resolved;
        for (const auto& client : clients)
            resolved.push_back(client->resolved.size());
        EXPECT_EQ(resolved, c.resolved);
    }
}

TEST_F(AccountPoolTest, SearchesSpreadOverTheAccountsByTheirRecentCalls) {
    make_pool(3);
    run(loop, pool->resolve_channel("chan"));
    for (int i = 0; i < 9; ++i)
        search();
    // Resolving first costs the others two calls: account 0 takes the first three.
    EXPECT_EQ(searches(), (std::vector<std::size_t>{3, 3, 3}));
}

TEST_F(AccountPoolTest, EveryAccountWaitingFailsAtOnceWithTheShortestWait) {
    make_pool(3);
    run(loop, pool->resolve_channel("chan"));
    clients[0]->flood_waits_until[Method::search] = Clock::now() + 90s;
    clients[1]->flood_waits_until[Method::search] = Clock::now() + 40s;
    clients[2]->answer_429[Method::search] = 120s;
    EXPECT_THAT([&] { search(); }, ::testing::ThrowsMessage<std::runtime_error>(
                                       HasSubstr("Telegram asks to wait 40 s before the next request")));
    EXPECT_EQ(clients[2]->refused_429, 1);
    EXPECT_EQ(searches(), (std::vector<std::size_t>{0, 0, 0}));
    // The pool as a whole waits on search for the shortest wait, and on nothing else.
    auto status = pool->status();
    EXPECT_EQ(status.flood_waits.size(), 1u);
    EXPECT_EQ(status.flood_waits.at(Method::search), 40s);
    EXPECT_EQ(status.flood_wait, 40s);
    EXPECT_TRUE(status.signed_in);
}

TEST_F(AccountPoolTest, AFailureThatIsNoFloodWaitIsTheAnswer) {
    make_pool(2);
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].fail_search = testing::Failure{"CHANNEL_PRIVATE"};
    EXPECT_THAT([&] { search(); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("CHANNEL_PRIVATE")));
    EXPECT_EQ(searches(), (std::vector<std::size_t>{1, 0}));
}

// A channel that refuses some accounts (gone private to them, or they were
// shut out) is searched on another, and they are not asked again while
// another may read it; it is unreachable only once it refused them all.
TEST_F(AccountPoolTest, AChannelRefusingAnAccountIsSearchedOnAnother) {
    struct Case {
        const char* name;
        std::vector<bool> gone;          // by account
        std::vector<std::size_t> first;  // searches by account after the first call
        std::vector<std::size_t> second; // after the second
        bool unreachable;                // both calls fail with ChannelUnreachable
    };
    const Case cases[] = {
        {"one refused: the others serve, it is skipped", {true, false, false}, {1, 1, 0}, {1, 2, 0}, false},
        {"two refused", {true, true, false}, {1, 1, 1}, {1, 1, 2}, false},
        {"all refused: the call fails; the next asks the longest refused alone",
         {true, true, true},
         {1, 1, 1},
         {2, 1, 1},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clients.clear();
        make_pool(3);
        ASSERT_EQ(run(loop, pool->resolve_channel("chan")).chat_id, chat);
        for (std::size_t k = 0; k < clients.size(); ++k)
            clients[k]->channels["chan"].gone = c.gone[k];
        for (const auto* after : {&c.first, &c.second}) {
            if (c.unreachable) {
                EXPECT_THROW(search(), ChannelUnreachable);
            } else {
                auto found = search();
                ASSERT_EQ(found.size(), 1u);
                EXPECT_FALSE(c.gone[static_cast<std::size_t>(found[0].account)]);
            }
            EXPECT_EQ(searches(), *after);
        }
    }
}

TEST_F(AccountPoolTest, AChannelOpenAgainIsSearchedOnTheAccountItRefused) {
    make_pool(2);
    run(loop, pool->resolve_channel("chan"));
    for (auto& client : clients)
        client->channels["chan"].gone = true;
    EXPECT_THROW(search(), ChannelUnreachable);
    clients[0]->channels["chan"].gone = false;
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 0);
    // Open to account 0 again: it serves as before, and account 1 is skipped.
    search();
    EXPECT_EQ(searches(), (std::vector<std::size_t>{3, 1}));
}

// Telegram compares usernames without case: "CHAN" is the channel account 0
// resolved as "chan", so it serves a post of it without resolving again.
TEST_F(AccountPoolTest, AUsernameIsKnownWhateverItsCase) {
    make_pool(2);
    for (auto& client : clients)
        for (const char* spelling : {"CHAN", "Chan"})
            client->channels[spelling] = client->channels["chan"];
    run(loop, pool->resolve_channel("chan"));
    clients[0]->flood_waits_until[Method::resolve] = Clock::now() + 60s;
    auto record = run(loop, pool->get_message(std::string("CHAN"), 7));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->account, 0);
    // The client is asked for the spelling the caller gave.
    EXPECT_EQ(clients[0]->fetched.back().first, "CHAN");
    // A reader of the same post, spelt otherwise, joins the account streaming it.
    auto stream = pool->download_range(*record, 0, 8, 4);
    clients[0]->flood_waits_until.clear();
    EXPECT_EQ(run(loop, pool->get_message(std::string("Chan"), 7))->account, 0);
}

TEST_F(AccountPoolTest, ASlowSearchIsHedgedOnAnotherAccountAndTheFirstAnswerWins) {
    make_pool(2, PoolSettings{50ms});
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].delay = 2s; // held, as TDLib holds a call in a silent flood wait
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 1);
    EXPECT_EQ(searches(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(clients[0]->in_flight, 1); // the slow one still runs, unheard
    // The pool goes; the slow attempt ends later without touching it.
    pool.reset();
    loop.restart();
    loop.run();
    EXPECT_EQ(clients[0]->in_flight, 0);
}

// The caller's hold (its place among the searches at Telegram) is kept by
// the losing attempt until Telegram has answered it too.
TEST_F(AccountPoolTest, AHedgedCallKeepsItsHoldUntilItsLastAttemptEnds) {
    make_pool(2, PoolSettings{50ms});
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].delay = 300ms;
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    auto found = run(loop, pool->search_messages_holding(Channel{chat}, "link", 10, std::move(hold)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 1);
    EXPECT_EQ(clients[0]->in_flight, 1);
    EXPECT_FALSE(held.expired()); // the slow attempt is still at Telegram
    loop.restart();
    while (clients[0]->in_flight > 0)
        loop.run_one();
    loop.poll();
    EXPECT_TRUE(held.expired());
    // A resolve hedged the same way.
    clients[0]->channels["chan"].delay = 300ms;
    hold = std::make_shared<int>(0);
    held = hold;
    pool = std::make_shared<AccountPool>(PoolSettings{50ms});
    for (int k = 0; k < 2; ++k)
        pool->add(k, clients[k]);
    EXPECT_EQ(run(loop, pool->resolve_channel_holding("chan", std::move(hold))).chat_id, chat);
    EXPECT_FALSE(held.expired());
    loop.restart();
    while (clients[0]->in_flight > 0)
        loop.run_one();
    loop.poll();
    EXPECT_TRUE(held.expired());
}

// Calls TDLib held count in an account's median; the hedge still comes
// within its ceiling, not at a multiple of the held time.
TEST_F(AccountPoolTest, AnAccountSlowedByHeldCallsIsStillHedgedWithinTheCeiling) {
    PoolSettings settings;
    settings.hedge_floor = 50ms;
    settings.hedge_ceiling = 100ms;
    make_pool(2, settings);
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].delay = 1s;
    EXPECT_EQ(search()[0].account, 1);
    // Account 0's held search ends and enters its median: one second.
    loop.restart();
    while (clients[0]->in_flight > 0)
        loop.run_one();
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 1);
    EXPECT_EQ(searches(), (std::vector<std::size_t>{2, 2}));
}

TEST_F(AccountPoolTest, NothingIsHedgedWithOneAccount) {
    make_pool(1, PoolSettings{20ms});
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].delay = 200ms;
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 0);
    EXPECT_EQ(searches(), (std::vector<std::size_t>{1}));
}

TEST_F(AccountPoolTest, AnAccountWithACallUnderWayIsBusy) {
    make_pool(2);
    run(loop, pool->resolve_channel("chan"));
    clients[0]->channels["chan"].delay = 300ms;
    std::optional<std::vector<MessageRecord>> slow;
    // The coroutine starts only on the loop: its arguments must outlive this line.
    const Channel channel{chat};
    const std::string query = "link";
    boost::asio::co_spawn(loop, pool->search_messages(channel, query, 10),
                          [&](std::exception_ptr, std::vector<MessageRecord> found) { slow = found; });
    loop.restart();
    while (clients[0]->searches.empty())
        loop.run_one();
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 1);
    while (!slow)
        loop.run_one();
    EXPECT_EQ((*slow)[0].account, 0);
}

TEST_F(AccountPoolTest, AStreamAndItsReadersStayOnTheAccountThatFetchedIt) {
    make_pool(2);
    auto first = run(loop, pool->get_message(std::string("chan"), 7));
    ASSERT_TRUE(first);
    auto stream = pool->download_range(*first, 0, 8, 4);
    EXPECT_EQ(clients[first->account]->open_streams, 1);
    // A reader of the same post joins it, though that account has more streams.
    auto reader = run(loop, pool->get_message(std::string("chan"), 7));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->account, first->account);
    auto second_stream = pool->download_range(*reader, 0, 8, 4);
    // Another post goes to the account with the fewest streams.
    auto other = run(loop, pool->get_message(std::string("chan"), 8));
    ASSERT_TRUE(other);
    EXPECT_NE(other->account, first->account);
    auto third_stream = pool->download_range(*other, 0, 8, 8);
    EXPECT_EQ(next_bytes(loop, *third_stream), "ijklmnop");
    EXPECT_EQ(clients[other->account]->range_downloads.at(0).file_id, 80 + other->account);
    auto accounts = pool->accounts();
    EXPECT_EQ(accounts[first->account].open_streams, 2);
    EXPECT_EQ(accounts[other->account].open_streams, 1);
    stream.reset();
    second_stream.reset();
    EXPECT_EQ(pool->accounts()[first->account].open_streams, 0);
}

TEST_F(AccountPoolTest, ARevokedAccountLeavesAndTheOthersGoOn) {
    chanrelay::testing::CapturedLog log;
    make_pool(2);
    auto record = run(loop, pool->get_message(std::string("chan"), 7));
    ASSERT_TRUE(record);
    int lost = record->account;
    clients[lost]->signed_in = false;
    EXPECT_THAT([&] { pool->download_range(*record, 0, 8, 4); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("fetch it again")));
    auto again = run(loop, pool->get_message(std::string("chan"), 7));
    ASSERT_TRUE(again);
    EXPECT_NE(again->account, lost);
    EXPECT_TRUE(pool->download_range(*again, 0, 8, 4));
    EXPECT_EQ(pool->signed_in_count(), 1);
    EXPECT_TRUE(pool->status().signed_in);
    const std::string ended =
        "Telegram ended this account's session (signed out or revoked on another device); ";
    EXPECT_EQ(log.text(),
              "error|account " + std::to_string(lost) + ": " + ended +
                  "it leaves the pool and the other accounts go on serving (1 signed in) until the "
                  "service is restarted, which signs it in again\n");
    // Signed in while any account is.
    auto me = run(loop, pool->get_me());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->first_name, "account " + std::to_string(again->account));
    clients[again->account]->signed_in = false;
    EXPECT_FALSE(pool->status().signed_in);
    EXPECT_FALSE(run(loop, pool->get_me()));
    // The last account to leave says that nothing serves any more; each is recorded once.
    EXPECT_THAT(log.text(),
                EndsWith("error|account " + std::to_string(again->account) + ": " + ended +
                         "it was the last account signed in: every request fails until the service "
                         "is restarted, which signs the accounts in again\n"));
    const std::string records = log.text();
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2);
}

// Accounts join while the pool waits for one: the wait holds nothing of the
// list they join (which grows, and moves, meanwhile), and the joined are asked too.
TEST_F(AccountPoolTest, AccountsJoiningWhileGetMeWaitsAreAskedToo) {
    make_pool(2);
    for (auto& client : clients) {
        client->me_delay = 50ms;
        client->fail_get_me = testing::Failure{"timed out"};
    }
    std::optional<User> me;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(loop, pool->get_me(), [&](std::exception_ptr e, std::optional<User> user) {
        failure = e;
        me = user;
        done = true;
    });
    loop.restart();
    loop.poll(); // account 0 is asked and waits
    ASSERT_FALSE(done);
    for (int k = 2; k < 6; ++k) {
        clients.push_back(account_client(k));
        pool->add(k, clients.back());
    }
    while (!done)
        loop.run_one();
    ASSERT_FALSE(failure);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->first_name, "account 2");
}

TEST_F(AccountPoolTest, ARecordIsDownloadedByTheAccountThatFetchedIt) {
    make_pool(2);
    clients[0]->flood_waits_until[Method::message] = Clock::now() + 60s;
    auto record = run(loop, pool->get_message(std::string("chan"), 7));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->account, 1);
    EXPECT_TRUE(clients[0]->fetched.empty());
    auto stream = pool->download_range(*record, 2, 4, 4);
    EXPECT_EQ(next_bytes(loop, *stream), "cdef");
    EXPECT_TRUE(clients[0]->range_downloads.empty());
    EXPECT_EQ(clients[1]->range_downloads.size(), 1u);
}

TEST_F(AccountPoolTest, AnAccountResolvesAChannelAgainPastItsAge) {
    PoolSettings settings;
    settings.channel_age = std::chrono::seconds(1);
    make_pool(2, settings);
    run(loop, pool->resolve_channel("chan"));
    search();
    EXPECT_EQ(clients[0]->resolved.size(), 1u);
    std::this_thread::sleep_for(1100ms);
    clients[1]->flood_waits_until[Method::search] = Clock::now() + 60s;
    search();
    EXPECT_EQ(clients[0]->resolved.size(), 2u);
    EXPECT_EQ(searches(), (std::vector<std::size_t>{2, 0}));
}

// Following channels through the pool.
class FollowingTest : public AccountPoolTest {
protected:
    void follow(std::int64_t chat_id, bool join) {
        run(loop, [&]() -> Task<int> {
            co_await pool->follow_channel(Channel{chat_id}, join);
            co_return 0;
        }());
    }
    std::vector<std::size_t> histories() const {
        std::vector<std::size_t> counts;
        for (const auto& client : clients)
            counts.push_back(client->histories.size());
        return counts;
    }
    std::vector<MessageRecord> history(std::int64_t from = 0) {
        return run(loop, pool->get_history(Channel{chat}, from, 100));
    }
};

// A channel's pages stay on the account that read the last one (TDLib holds
// what it loaded there); a flood wait on history moves them to another
// account and leaves that account's searches open.
TEST_F(FollowingTest, HistoryStaysOnItsAccountUntilAFloodWaitMovesIt) {
    make_pool(2);
    run(loop, pool->resolve_channel("chan"));
    for (std::int64_t from : {0, 8, 0, 8, 0})
        history(from);
    // By recent calls alone account 1 would have had the fourth.
    EXPECT_EQ(histories(), (std::vector<std::size_t>{5, 0}));
    clients[0]->flood_waits_until[Method::history] = Clock::now() + 60s;
    auto page = history();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0].account, 1);
    EXPECT_EQ(histories(), (std::vector<std::size_t>{5, 1}));
    EXPECT_EQ(clients[1]->resolved.size(), 1u) << "the other account resolves the channel first";
    // Account 0 still serves searches at once.
    auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, 0);
    EXPECT_FALSE(pool->flood_wait_until(Method::search));
    // Every account waiting on history: the call is refused at once.
    clients[1]->flood_waits_until[Method::history] = Clock::now() + 30s;
    EXPECT_THROW(history(), std::runtime_error);
    EXPECT_EQ(histories(), (std::vector<std::size_t>{5, 1}));
}

TEST_F(FollowingTest, FollowingSpreadsOverTheAccountsAndPassesOneAccountsJoinLimit) {
    make_pool(2);
    for (auto& client : clients) {
        client->channels["second"] = MemoryChannel{200, {}};
        client->channels["third"] = MemoryChannel{300, {}};
    }
    run(loop, pool->resolve_channel("chan"));
    run(loop, pool->resolve_channel("second"));
    run(loop, pool->resolve_channel("third"));
    clients[1]->channels_limit = 0;
    follow(chat, true);
    follow(200, true); // account 1 would be next, but may join none
    follow(300, false);
    EXPECT_EQ(clients[0]->followed, (std::map<std::int64_t, bool>{{chat, true}, {200, true}}));
    EXPECT_EQ(clients[1]->followed, (std::map<std::int64_t, bool>{{300, false}}));
    clients[0]->channels_limit = 2;
    for (auto& client : clients)
        client->channels["fourth"] = MemoryChannel{400, {}};
    run(loop, pool->resolve_channel("fourth"));
    EXPECT_THROW(follow(400, true), ChannelsTooMuch);
    run(loop, [&]() -> Task<int> {
        co_await pool->unfollow_channel(Channel{200});
        co_return 0;
    }());
    EXPECT_EQ(clients[0]->followed, (std::map<std::int64_t, bool>{{chat, true}}));
}

TEST_F(FollowingTest, EveryAccountsUpdatesReachTheSinkOncePerChange) {
    make_pool(2);
    std::vector<PostUpdate> heard;
    pool->set_post_updates([&](const PostUpdate& update) { heard.push_back(update); });
    auto post = [](std::int64_t id, const std::string& text, PostUpdate::Kind kind) {
        MessageRecord record = testing::text_message(id, text);
        record.chat_id = chat;
        return PostUpdate{kind, chat, record, {}};
    };
    for (auto& client : clients)
        client->report(post(9, "new post", PostUpdate::Kind::added));
    for (auto& client : clients)
        client->report(post(9, "new post, edited", PostUpdate::Kind::edited));
    clients[1]->report(post(9, "new post, edited", PostUpdate::Kind::edited));
    for (auto& client : clients)
        client->report(PostUpdate{PostUpdate::Kind::deleted, chat, std::nullopt, {9, 10}});
    clients[0]->report(post(9, "late copy", PostUpdate::Kind::added)); // deleted already
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].kind, PostUpdate::Kind::added);
    EXPECT_EQ(heard[0].message->account, 0);
    EXPECT_EQ(heard[1].kind, PostUpdate::Kind::edited);
    EXPECT_EQ(heard[1].message->text, "new post, edited");
    EXPECT_EQ(heard[2].ids, (std::vector<std::int64_t>{9, 10}));
    // An account joining later reports into the same sink.
    auto late = account_client(2);
    pool->add(2, late);
    late->report(post(11, "from the new account", PostUpdate::Kind::added));
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[3].message->account, 2);
}

} // namespace
} // namespace chanrelay::telegram
