// Several signed-in accounts behind the one client interface the routes use.
// Telegram limits each account per method, so the pool sends each call to one
// account that is free for the methods it needs, the least busy, preferring
// one that has already resolved the channel; it sends the call on at once to
// another account when one answers with a flood wait, and a search or resolve
// that an account is slow to answer (TDLib may be holding it in a silent
// flood wait) also to a second account, taking the first answer. Records
// carry the account they came from, and a record's files are fetched from
// that account alone: file ids and file references belong to it.
#pragma once

#include "telegram/aging_map.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace chanrelay::telegram {

struct PoolSettings {
    // A search or resolve is also sent to a second account once its first
    // account has not answered within hedge_factor × that account's median
    // time for the method, kept between hedge_floor and hedge_ceiling: well
    // above a normal answer, well below TDLib's silent hold of up to a minute.
    // The ceiling matters because calls TDLib held count in the median too.
    std::chrono::milliseconds hedge_floor{1000};
    int hedge_factor = 4;
    std::chrono::milliseconds hedge_ceiling{1500};
    // How long an account's own resolution of a channel is trusted (TDLib
    // keeps a resolved username for 24 h), and its refusal of a channel
    // remembered.
    std::chrono::seconds channel_age{std::chrono::hours(24)};
    // The window over which an account's recent calls of a method count
    // toward how busy it is (Telegram's limits count over such windows).
    std::chrono::seconds load_window{30};
};

// What the pool tells of one of its accounts.
struct AccountStatus {
    int index = 0;
    ClientStatus status;
    int open_streams = 0;
};

class AccountPool final : public Client {
public:
    explicit AccountPool(PoolSettings settings = {});
    ~AccountPool() override;

    // A signed-in account joins; calls may go to it from now on.
    void add(int index, std::shared_ptr<Client> client);
    std::vector<AccountStatus> accounts() const;
    // Accounts signed in whose session Telegram has not ended.
    int signed_in_count() const;

    // For the pool as a whole: signed in and connected while any account is.
    ClientStatus status() const override;
    // Until every account is free for `method`: the shortest of their waits.
    std::optional<std::chrono::steady_clock::time_point> flood_wait_until(Method method) const override;
    bool is_connected() const override;
    Task<void> connect() override;
    Task<std::optional<User>> get_me() override;
    // Sign-in is done per account before it joins; these refuse.
    Task<void> console_sign_in() override;
    Task<std::string> begin_qr_sign_in() override;
    Task<QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit) override;
    Task<std::string> export_session() override;

    Task<Channel> resolve_channel(const std::string& username) override;
    Task<std::vector<MessageRecord>> search_messages(const Channel& channel, const std::string& query,
                                                     std::int64_t limit) override;
    Task<std::vector<MessageRecord>> search_messages_before(const Channel& channel, const std::string& query,
                                                            std::int64_t limit,
                                                            std::int64_t from_message_id) override;
    // A channel's pages go to the account that read its last page while it
    // is free for history (TDLib keeps what it loaded), else to the least
    // busy free one: a flood wait pauses history on that account alone.
    Task<std::vector<MessageRecord>> get_history(const Channel& channel, std::int64_t from_message_id,
                                                 int limit) override;
    // Followed by the account following the fewest channels; past one
    // account's join limit, by the next.
    Task<void> follow_channel(const Channel& channel, bool join) override;
    Task<void> unfollow_channel(const Channel& channel) override;
    // Every account's updates reach the sink, each change of a post once.
    void set_post_updates(std::function<void(const PostUpdate&)> sink) override;
    // A losing hedged attempt keeps `hold` until it ends.
    Task<Channel> resolve_channel_holding(const std::string& username, CallHold hold) override;
    Task<std::vector<MessageRecord>> search_messages_holding(const Channel& channel, const std::string& query,
                                                             std::int64_t limit, CallHold hold) override;
    Task<std::optional<MessageRecord>> get_message(const std::optional<std::string>& channel_username,
                                                   std::int64_t id) override;
    Task<std::vector<std::optional<MessageRecord>>>
    get_messages_by_id(const std::optional<std::string>& channel_username,
                       const std::vector<std::int64_t>& ids) override;
    Task<std::optional<std::string>> download_media(const MessageRecord& message) override;
    std::unique_ptr<PieceStream> download_range(const MessageRecord& message, std::int64_t offset,
                                                std::int64_t count, std::int64_t piece_size) override;

    struct Account;
    using AccountPtr = std::shared_ptr<Account>;

private:
    struct Choice;
    // The account a call needing `methods` goes to, among those not yet
    // tried; nothing when none is free for them.
    AccountPtr choose(const Choice& choice, const std::set<int>& tried) const;
    // Where a call goes when no account is free: the account whose wait ends
    // first, whose own client then refuses it at once with its flood wait.
    AccountPtr soonest_free(const Choice& choice) const;
    // Whether the call's channel refused `account` lately.
    static bool refused(const Account& account, const Choice& choice,
                        std::chrono::steady_clock::time_point now);
    // The account the call's channel refused longest ago, when it refused every account.
    AccountPtr longest_refused(const Choice& choice, std::chrono::steady_clock::time_point now) const;
    AccountPtr account_of(const MessageRecord& message) const;
    // A search of posts older than `from_message_id` (0: from the newest).
    Task<std::vector<MessageRecord>> search_from(const Channel& channel, const std::string& query,
                                                 std::int64_t limit, std::int64_t from_message_id,
                                                 CallHold hold);
    // The username a chat was resolved from, when one was.
    std::optional<std::string> username_of(std::int64_t chat) const;
    // The error record of an account whose session Telegram ended.
    void record_leaving(const Account& leaving) const;
    template <typename T> Task<T> failover(const Choice& choice, std::function<Task<T>(AccountPtr)> call);
    template <typename T> Task<T> hedged(const Choice& choice, std::function<Task<T>(AccountPtr)> call);
    // The records came from `account`: they carry it, and the chat's username is noted.
    void took(const AccountPtr& account, const std::optional<std::string>& username,
              std::optional<MessageRecord>& record);

    PoolSettings settings_;
    std::vector<AccountPtr> accounts_;
    // The username each resolved chat was resolved from, so that an account
    // that has not resolved it yet can, and the converse by the username as
    // Telegram compares it. Kept twice the channel age: a caller may hold a
    // chat for that age from its own resolve.
    struct ChannelNames {
        explicit ChannelNames(std::chrono::seconds age) : usernames(2 * age), chats(2 * age) {}
        AgingMap<std::int64_t, std::string> usernames;
        AgingMap<std::string, std::int64_t> chats;
        void note(const std::string& username, std::int64_t chat, std::chrono::steady_clock::time_point now);
    };
    std::shared_ptr<ChannelNames> names_;
    // The account following each channel.
    std::map<std::int64_t, AccountPtr> followers_;
    // Post updates of all accounts, passed on once per change.
    struct UpdateFilter;
    std::shared_ptr<UpdateFilter> updates_;
    void hear_updates(const AccountPtr& account);
};

} // namespace chanrelay::telegram
