// Which posts a keyword finds in the index: a table of cases run against
// every engine, and every short substring of the posts checked against the
// substring truth.
#include "engines.hpp"
#include "index/folding.hpp"
#include "support/temporary_directory.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <set>

namespace chanrelay::index {
namespace {

using testing::Engine;

struct Post {
    std::int64_t id;
    std::string text;
};

// Oldest first; the index answers newest first.
const std::vector<Post> posts = {
    {1, "【4K】星际穿越 Interstellar 国语中字 https://pan.baidu.com/s/5v4SoLTDunE?pwd=ab12"},
    {2, "這是一部好電影，導演諾蘭"},
    {3, "测试中文搜索"},
    {4, "测試 中文 搜尋"},
    {5, "Dune 沙丘 2021 ＨＤＲ１０ 杜比视界"},
    {6, "沙丘2：预言 Dune Part Two 4k"},
    {7, "电视剧 庆余年 第二季 全36集"},
    {8, "【合集】漫威 Marvel 电影 1-30部"},
    {9, "The Dunes of Arrakis"},
    {10, "歌曲 单曲 MP3 https://www.aliyundrive.com/s/HEVCmp3x"},
};

struct Case {
    std::string keyword;
    std::vector<std::int64_t> found; // newest first
    std::string why;
};

const std::vector<Case> cases = {
    // CJK of one to five characters, inside runs (where Telegram's word
    // search finds nothing) and as words of their own.
    {"中", {4, 3, 1}, "one character"},
    {"中文", {4, 3}, "a word of Telegram's search in 4, inside a run in 3"},
    {"文搜", {3}, "across what would be two words; 4 has a blank between"},
    {"星际穿越", {1}, "four characters"},
    {"这是一部好", {2}, "five characters, Simplified finding Traditional"},
    {"庆余年 第二", {7}, "two parts, each a word"},
    {"庆余年第二", {}, "the same without the blank: not in any text"},
    // Traditional and Simplified find each other.
    {"电影", {8, 2}, "Simplified finds Traditional 電影"},
    {"電影", {8, 2}, "Traditional finds Simplified 电影"},
    {"搜尋", {4}, "搜尋 folds to 搜寻, not 搜索"},
    // Latin, case, NFKC.
    {"4K", {6, 1}, "case"},
    {"４Ｋ", {6, 1}, "full width folds to 4k"},
    {"dune", {9, 6, 5}, "a prefix of Dunes; not the share code /s/5v4SoLTDunE"},
    {"DUNE", {9, 6, 5}, "upper case"},
    {"une", {9, 6, 5}, "inside a word"},
    {"hdr10", {5}, "ＨＤＲ１０ written full width"},
    {"hevc", {}, "only inside a share code"},
    {"5v4SoLTDunE", {}, "a share code is not text"},
    {"pan.baidu", {1}, "a drive's host is text"},
    {"aliyundrive", {10}, "a host, Latin"},
    // Blanks: every part must be found.
    {"沙丘 dune", {6, 5}, "CJK and Latin parts"},
    {"dune 2021", {5}, "two Latin parts"},
    {"interstellar 中字", {1}, "a Latin and a CJK part"},
    {"marvel 电影", {8}, "parts apart in the text"},
    {"marvel电影", {}, "not adjacent in the text"},
    {"  中文  ", {4, 3}, "blanks around"},
    // Mixed and punctuation.
    {"沙丘2", {6}, "CJK then a digit"},
    {"2:预言", {6}, "a full-width colon folds to ':'"},
    {"全36集", {7}, "digits inside a CJK run"},
    {"1-30", {8}, "digits around punctuation"},
    {"【合集】", {8}, "brackets around CJK"},
    {"【", {8, 1}, "punctuation alone: no term narrows it"},
    {"单曲 mp3", {10}, "Latin inside a CJK post"},
    {"rakis", {9}, "a word's end"},
    {"s of a", {9}, "parts of one or two letters"},
};

class Matching : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        index_ = GetParam().make(loop_, directory_.path());
        if (!index_)
            GTEST_SKIP() << GetParam().name << ": no server of this engine is installed (PostgreSQL: none at "
                         << testing::postgres_binaries << ")";
        store("films", -100777, posts);
    }

    // Stores `channel`'s posts (any order), read back to its first.
    void store(const std::string& channel, std::int64_t chat_id, const std::vector<Post>& held) {
        std::vector<telegram::MessageRecord> records;
        for (const Post& post : held) {
            telegram::MessageRecord record;
            record.id = post.id;
            record.chat_id = chat_id;
            record.date = 1700000000 + post.id;
            record.text = record.rendering = post.text;
            records.push_back(std::move(record));
        }
        SyncProgress progress;
        progress.chat_id = chat_id;
        progress.oldest_id = 1;
        progress.complete = true;
        testing::run_on(loop_, index_->store(channel, std::move(records), progress));
    }

    std::vector<std::int64_t> found(const std::string& keyword, std::int64_t count = 100) {
        auto ids = testing::found_ids(loop_, *index_, "films", keyword, count);
        EXPECT_TRUE(ids.has_value()) << keyword;
        return ids.value_or(std::vector<std::int64_t>{});
    }

    testing::TemporaryDirectory directory_;
    boost::asio::io_context loop_;
    std::shared_ptr<PostIndex> index_;
};

TEST_P(Matching, EachCaseFindsExactlyThePostsHoldingTheKeyword) {
    for (const Case& row : cases)
        EXPECT_EQ(found(row.keyword), row.found) << row.keyword << ": " << row.why;
}

TEST_P(Matching, CountKeepsTheNewest) {
    EXPECT_EQ(found("中", 2), (std::vector<std::int64_t>{4, 3}));
    EXPECT_EQ(found("dune", 1), (std::vector<std::int64_t>{9}));
}

// A long channel: a keyword frequent among the newest posts, one held only
// by old ones (an engine may look at the newest posts first), and one held
// by a few posts spread through it, each found to `count`, newest first.
TEST_P(Matching, PostsFarBehindTheNewestAreFoundAsWellAsTheNewest) {
    std::vector<Post> archive;
    for (std::int64_t id = 1000; id >= 1; --id)
        archive.push_back(
            {id, fmt::format("{} 第{}集 {}", id <= 3 ? "旧片" : "新片", id, id % 97 == 0 ? "蓝光" : "")});
    store("archive", -100778, archive);
    const auto in_archive = [&](const std::string& keyword, std::int64_t count) {
        return testing::found_ids(loop_, *index_, "archive", keyword, count)
            .value_or(std::vector<std::int64_t>{});
    };
    EXPECT_EQ(in_archive("新片", 3), (std::vector<std::int64_t>{1000, 999, 998}));
    EXPECT_EQ(in_archive("旧片", 10), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(in_archive("旧 集", 2), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(in_archive("蓝光", 20),
              (std::vector<std::int64_t>{970, 873, 776, 679, 582, 485, 388, 291, 194, 97}));
    EXPECT_EQ(in_archive("第1集", 5), (std::vector<std::int64_t>{1}));
}

// Every substring of one to five characters of every post, and the same
// with a blank inside, finds exactly the posts whose searchable text holds
// it: the terms never leave out a post that holds the keyword.
TEST_P(Matching, EveryShortSubstringFindsTheSubstringTruth) {
    std::set<std::string> keywords;
    for (const Post& post : posts) {
        const std::string text = searchable_text(post.text);
        std::vector<std::int32_t> starts;
        for (std::int32_t at = 0, length = static_cast<std::int32_t>(text.size()); at < length;) {
            starts.push_back(at);
            U8_FWD_1(text.data(), at, length);
        }
        starts.push_back(static_cast<std::int32_t>(text.size()));
        for (std::size_t i = 0; i + 1 < starts.size(); ++i)
            for (std::size_t n = 1; n <= 5 && i + n < starts.size(); ++n)
                keywords.insert(text.substr(starts[i], starts[i + n] - starts[i]));
    }
    ASSERT_GT(keywords.size(), 500u);
    for (const std::string& keyword : keywords) {
        std::vector<std::string> parts;
        std::string folded = fold(keyword);
        for (std::size_t at = 0; at < folded.size();) {
            const std::size_t end = std::min(folded.find(' ', at), folded.size());
            if (end > at) parts.push_back(folded.substr(at, end - at));
            at = end + 1;
        }
        std::vector<std::int64_t> truth;
        for (auto post = posts.rbegin(); post != posts.rend(); ++post) {
            const std::string text = searchable_text(post->text);
            bool all = true;
            for (const std::string& part : parts)
                all = all && text.find(part) != std::string::npos;
            if (all) truth.push_back(post->id);
        }
        EXPECT_EQ(found(keyword), truth) << "'" << keyword << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Matching, ::testing::ValuesIn(testing::index_engines()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace chanrelay::index
