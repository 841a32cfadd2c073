// Speed of the share-link scanner and of the channel result.
//
//   link_bench [CORPUS.jsonl] [--write-corpus=FILE] [--benchmark_... flags]
//
// CORPUS.jsonl holds one JSON object per line with the string fields "text"
// and "rendering". Without it a realistic corpus of Chinese channel posts is
// generated (deterministically, so its digest is stable). Over the same
// rendering bytes the bench measures find_links, get_all_messages_text over
// batches of 10 messages, and, as the yardstick, a bare std::string_view::find
// scan for "http", and the typed table of /api/search (find_share_links)
// against GET /'s table on the same bytes. It prints MB/s (10^6 bytes of rendering per second) and a
// correctness digest: the SHA-256 of one line per rendering, in corpus order,
// each line the rendering's links joined by a tab, lines joined by "\n".

#include "search/links/channel_result.hpp"
#include "search/links/pattern.hpp"
#include "search/links/share_links.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using chanrelay::telegram::MessageRecord;

// messages are kept in corpus order. rendering_bytes, the sum of every rendering's size, is the
// byte count each benchmark reports per iteration. source is the path, or "generated", and is
// printed in the header line.
struct Corpus {
    std::vector<MessageRecord> messages;
    std::size_t rendering_bytes = 0;
    std::string source;
};

// One corpus is shared by every benchmark and by the digest. main assigns it before any benchmark
// is registered, and nothing changes it afterwards.
Corpus& corpus() {
    static Corpus c;
    return c;
}

// --- corpus file -----------------------------------------------------------

Corpus read_corpus(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open corpus " + path);
    Corpus c;
    c.source = path;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines, including a lone "\r", are skipped but still counted. Error messages and
        // default ids therefore use the file's own line numbers.
        if (line.empty() || line == "\r") continue;
        boost::json::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        // Throws std::runtime_error naming path:line. main catches it and exits with status 1.
        if (ec || !v.is_object())
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not a JSON object");
        const auto& o = v.as_object();
        MessageRecord m;
        // The id defaults to the line number and is replaced by an int64 "id" when one is present.
        // A non-string "text" leaves the text empty. Without a string "rendering", the text is
        // copied into it.
        m.id = static_cast<std::int64_t>(number);
        if (const auto* t = o.if_contains("text"); t && t->is_string()) m.text = std::string(t->as_string());
        if (const auto* r = o.if_contains("rendering"); r && r->is_string())
            m.rendering = std::string(r->as_string());
        else
            m.rendering = m.text;
        if (const auto* id = o.if_contains("id"); id && id->is_int64()) m.id = id->as_int64();
        c.rendering_bytes += m.rendering.size();
        c.messages.push_back(std::move(m));
    }
    return c;
}

// --- generated corpus ------------------------------------------------------

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Appends posts until the renderings reach target_bytes, so the last post usually overshoots
    // it. Ids start at 1000 and rise by one.
    Corpus make(std::size_t target_bytes) {
        Corpus c;
        c.source = "generated";
        std::int64_t id = 1000;
        while (c.rendering_bytes < target_bytes) {
            MessageRecord m = post(id++);
            c.rendering_bytes += m.rendering.size();
            c.messages.push_back(std::move(m));
        }
        return c;
    }

private:
    // Plain modulo keeps the corpus identical across standard libraries
    // (mt19937's output is fixed by the standard, distributions are not).
    std::size_t pick(std::size_t n) { return rng_() % n; }
    template <typename T> const T& one(const std::vector<T>& v) { return v[pick(v.size())]; }
    // True for `percent` of the 100 values pick(100) can return. For example, chance(33) is true
    // for 0 through 32.
    bool chance(std::size_t percent) { return pick(100) < percent; }

    std::string code(std::size_t length, std::string_view alphabet) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i)
            s += alphabet[pick(alphabet.size())];
        return s;
    }

    // Each of the six cases is drawn equally often. In case 0, one host appears three times in the
    // list of six, so it gets half of that case's links. Its code is 12 hex digits, while the
    // other hosts get 11 characters from alnum.
    std::string link() {
        static constexpr std::string_view alnum = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        static constexpr std::string_view hex = "0123456789abcdef";
        static constexpr std::string_view baidu =
            "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ0123456789-_";
        switch (pick(6)) {
        case 0: {
            static const std::vector<std::string> hosts{"www.alipan.com", "www.aliyundrive.com",
                                                        "pan.quark.cn",   "pan.quark.cn",
                                                        "pan.quark.cn",   "drive.uc.cn"};
            const std::string& host = one(hosts);
            std::string s =
                "https://" + host + "/s/" + (host == "pan.quark.cn" ? code(12, hex) : code(11, alnum));
            if (chance(10)) s += "?public=1";
            return s;
        }
        case 1: {
            static const std::vector<std::string> hosts{"115.com", "115cdn.com", "anxia.com"};
            std::string s =
                "https://" + one(hosts) + "/s/sw" + code(9, alnum) + "?password=" + code(4, alnum);
            if (chance(50)) s += "#";
            return s;
        }
        case 2: return "https://caiyun.139.com/m/i?" + code(2, "0123456789") + code(12, alnum);
        case 3: {
            std::string s = "https://cloud.189.cn/t/" + code(12, alnum);
            // In 60% of these links a full-width bracketed 4-character code follows the URL
            // directly, with no space between them.
            if (chance(60)) s += "（访问码：" + code(4, "abcdefghijkmnpqrstuvwxyz0123456789") + "）";
            return s;
        }
        case 4: {
            // The code is 22 characters from an alphabet that includes '-' and '_'. 70% of these
            // links carry a ?pwd= parameter.
            std::string s = "https://pan.baidu.com/s/1" + code(22, baidu);
            if (chance(70)) s += "?pwd=" + code(4, "abcdefghijkmnpqrstuvwxyz0123456789");
            return s;
        }
        default: {
            static const std::vector<std::string> hosts{"www.123pan.com", "www.123pan.cn",  "www.123684.com",
                                                        "www.123865.com", "www.123912.com", "www.123592.com"};
            // The path is two codes joined by '-'. Half of these links are followed by a query
            // whose key is not ASCII.
            std::string s = "https://" + one(hosts) + "/s/" + code(4, alnum) + "-" + code(5, alnum);
            if (chance(50)) s += "?提取码:" + code(4, alnum);
            return s;
        }
        }
    }

    std::string description() {
        static const std::vector<std::string> pieces{
            "影片讲述了一个普通人在末日来临之际挺身而出的故事",
            "太阳即将毁灭，人类在地球表面建造出巨大的推进器",
            "寻找新的家园，然而宇宙之路危机四伏",
            "为了拯救地球，流浪地球时代的年轻人再次挺身而出",
            "展开争分夺秒的生死之战",
            "本片由著名导演执导，汇聚了众多实力派演员",
            "豆瓣评分8.5，IMDb 7.9",
            "全集已完结，更新至第40集",
            "高清国语中字，内封简繁字幕",
            "4K HDR 杜比视界 DDP5.1",
            "一位身患绝症的化学老师为了家人的生计走上了制毒之路",
            "她在东京的一家咖啡馆里遇见了改变她一生的人",
            "纪录片带你走进神秘的深海世界",
            "第三季讲述了主角团在新的城市里的冒险",
            "根据同名小说改编，原著党必看",
            "该剧以细腻的笔触描绘了普通家庭的悲欢离合",
        };
        std::string s;
        // Joins 1 to 5 pieces, each closed by a full-width comma (70%) or full stop. In 30% of
        // posts a further line with one more piece is added.
        const std::size_t n = 1 + pick(5);
        for (std::size_t i = 0; i < n; ++i) {
            s += one(pieces);
            s += chance(70) ? "，" : "。";
        }
        if (chance(30)) s += "\n" + one(pieces) + "。";
        return s;
    }

    std::string title() {
        static const std::vector<std::string> names{"流浪地球2",
                                                    "满江红",
                                                    "狂飙",
                                                    "三体",
                                                    "漫长的季节",
                                                    "繁花",
                                                    "封神第一部",
                                                    "孤注一掷",
                                                    "消失的她",
                                                    "奥本海默 Oppenheimer",
                                                    "绝命毒师 Breaking Bad",
                                                    "进击的巨人 最终季",
                                                    "周处除三害",
                                                    "热辣滚烫",
                                                    "庆余年 第二季",
                                                    "沙丘2 Dune Part Two",
                                                    "海贼王",
                                                    "名侦探柯南 剧场版",
                                                    "黑暗荣耀",
                                                    "鱿鱼游戏"};
        static const std::vector<std::string> extras{"",          " (2023)", " (2024)",     " 4K",
                                                     " 1080P",    " 全集",   " [国语中字]", " 更新至EP12",
                                                     " 杜比视界", " 附特典"};
        // Builds a name plus one extra (the list includes an empty one). 30% of titles get a
        // second extra, which may repeat the first.
        return one(names) + one(extras) + (chance(30) ? one(extras) : "");
    }

    MessageRecord post(std::int64_t id) {
        static const std::vector<std::string> labels{"链接：", "夸克：", "百度：", "阿里：",     "天翼：",
                                                     "115：",  "123：",  "移动：", "网盘链接：", "🔗 "};
        static const std::vector<std::string> sizes{"1.2GB", "4.7GB", "20GB", "58.3GB", "N", "700MB"};
        static const std::vector<std::string> tags{"#电影", "#剧集", "#动漫", "#纪录片", "#科幻", "#国产剧",
                                                   "#美剧", "#韩剧", "#日剧", "#综艺",   "#4K"};
        static const std::vector<std::string> channels{"Aliyun_4K_Movies", "Quark_Movies",   "yunpanpan",
                                                       "tianyirigeng",     "BaiduCloudDisk", "guaguale115"};
        MessageRecord m;
        m.id = id;
        std::string& t = m.text;
        t = "名称：" + title() + "\n\n描述：" + description() + "\n\n";
        // A third of the posts carry no link. The rest carry 1 to 6 links, each on its own line
        // after a random label.
        const std::size_t links = chance(33) ? 0 : 1 + pick(6);
        std::vector<std::string> made;
        for (std::size_t i = 0; i < links; ++i) {
            made.push_back(link());
            t += one(labels) + made.back() + "\n";
        }
        t += "\n📁 大小：" + one(sizes) + "\n🏷 标签：" + one(tags) + " " + one(tags) +
             "\n🎉 来自：雷锋\n📢 频道：@" + one(channels) + "\n👥 群组：@" + one(channels) + "_chat\n";
        // The rendering: the text, then the URLs the record carries elsewhere
        // (formatted-text targets and buttons).
        m.rendering = t;
        // 40% of renderings end with one more link that never appears in the text.
        if (chance(40)) m.rendering += "https://t.me/" + one(channels) + "\n";
        // In a quarter of the posts that have links, one of those links is appended again, so the
        // rendering holds that URL twice.
        if (!made.empty() && chance(25)) m.rendering += made[pick(made.size())] + "\n";
        return m;
    }

    // Every draw comes from this one engine, so each post depends on all earlier draws. Changing
    // any list, probability or call in the generator changes every later post and the printed
    // digest.
    std::mt19937 rng_;
};

// --- digest ----------------------------------------------------------------

std::string links_digest(const std::vector<MessageRecord>& messages, std::size_t& total_links) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
    total_links = 0;
    std::string line;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        line.clear();
        // '\n' goes before every line except the first, so there is no trailing newline and a
        // rendering without links gives an empty line. For example, renderings with links {a, b},
        // {}, {c} hash "a\tb\n\nc".
        if (i > 0) line += '\n';
        const auto links = chanrelay::search::find_links(messages[i].rendering);
        total_links += links.size();
        for (std::size_t j = 0; j < links.size(); ++j) {
            if (j > 0) line += '\t';
            line += links[j];
        }
        EVP_DigestUpdate(ctx, line.data(), line.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, md, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // buf holds two hex digits plus the terminating NUL. SHA-256's 32 bytes give 64 characters.
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

// --- benchmarks ------------------------------------------------------------

void BM_find_http_yardstick(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t count = 0;
    for (auto _ : state) {
        for (const MessageRecord& m : c.messages) {
            const std::string_view r = m.rendering;
            // The next search starts 4 bytes on, past the "http" just found, so matches are
            // counted without overlap.
            for (std::size_t p = r.find("http"); p != std::string_view::npos; p = r.find("http", p + 4))
                ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    // Bytes processed is the corpus's total rendering bytes per iteration, the same measure in
    // every benchmark. The library turns this into the bytes_per_second counter the summary reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.rendering_bytes));
}

void BM_find_links(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t count = 0;
    for (auto _ : state) {
        for (const MessageRecord& m : c.messages) {
            // A fresh vector is returned for each message, so allocation is part of what is timed.
            // The _reused_vector runs avoid that cost.
            const auto links = chanrelay::search::find_links(m.rendering);
            count += links.size();
            benchmark::DoNotOptimize(links.data());
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.rendering_bytes));
}

void BM_find_links_reused_vector(benchmark::State& state) {
    const Corpus& c = corpus();
    // This vector lives across all messages and iterations. It is cleared before each message, so
    // its capacity is reused and each message starts from an empty vector.
    std::vector<std::string_view> links;
    for (auto _ : state) {
        for (const MessageRecord& m : c.messages) {
            links.clear();
            chanrelay::search::find_links(m.rendering, links);
            benchmark::DoNotOptimize(links.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.rendering_bytes));
}

void BM_find_share_links_reused_vector(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<chanrelay::search::ShareLink> links;
    for (auto _ : state) {
        for (const MessageRecord& m : c.messages) {
            links.clear();
            chanrelay::search::find_share_links(m.rendering, links);
            benchmark::DoNotOptimize(links.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.rendering_bytes));
}

void BM_get_all_messages_text(benchmark::State& state) {
    const Corpus& c = corpus();
    // range(0) comes from Arg: 1 for the pic registration and 0 for nopic. It is passed as
    // get_all_messages_text's first argument.
    const bool pic = state.range(0) != 0;
    // Batches of 10 messages in corpus order, as one search of count 10 gives.
    std::vector<std::vector<MessageRecord>> batches;
    // Batches are built before timing starts, and the last one may be shorter. For example, 1234
    // messages give 123 full batches and one of 4.
    for (std::size_t i = 0; i < c.messages.size(); i += 10)
        batches.emplace_back(c.messages.begin() + static_cast<std::ptrdiff_t>(i),
                             c.messages.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(i + 10, c.messages.size())));
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        for (const auto& batch : batches) {
            const std::string result = chanrelay::search::get_all_messages_text(pic, "Quark_Movies", batch);
            out_bytes += result.size();
            benchmark::DoNotOptimize(result.data());
        }
    }
    // Input rendering bytes are counted, not the size of the result, so this rate compares
    // directly with the scanners.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.rendering_bytes));
}

// Reads the calling thread's CPU time through CLOCK_THREAD_CPUTIME_ID. Time the thread spends
// descheduled on a busy machine is not counted.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Takes the upper of the two middle values for an even count. With 21 passes it is the exact
// middle, index 10.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// typed_mbps and table_mbps are medians of per-pass MB/s. ratio is the median of per-pass table
// time over typed time, which is typed speed over table speed.
struct PairedSpeeds {
    double typed_mbps, table_mbps, ratio;
};

// One pass of each scanner over the corpus, `rounds` times in alternation.
PairedSpeeds paired_table_speeds(int rounds) {
    const Corpus& c = corpus();
    std::vector<std::string_view> links;
    std::vector<chanrelay::search::ShareLink> typed_links;
    std::vector<double> typed, table, ratios;
    // Each round times find_links over every message and then find_share_links over the same
    // messages, so both passes of a round run under similar load.
    for (int round = 0; round < rounds; ++round) {
        double start = thread_seconds();
        for (const MessageRecord& m : c.messages) {
            links.clear();
            chanrelay::search::find_links(m.rendering, links);
            benchmark::DoNotOptimize(links.data());
        }
        const double table_seconds = thread_seconds() - start;
        start = thread_seconds();
        for (const MessageRecord& m : c.messages) {
            typed_links.clear();
            chanrelay::search::find_share_links(m.rendering, typed_links);
            benchmark::DoNotOptimize(typed_links.data());
        }
        const double typed_seconds = thread_seconds() - start;
        table.push_back(static_cast<double>(c.rendering_bytes) / table_seconds / 1e6);
        typed.push_back(static_cast<double>(c.rendering_bytes) / typed_seconds / 1e6);
        // For example, a 10 ms table pass and a 12.5 ms typed pass give 0.80. Because this median
        // is taken on its own, it can differ from typed_mbps / table_mbps.
        ratios.push_back(table_seconds / typed_seconds);
    }
    return {median(typed), median(table), median(ratios)};
}

// Console output as usual, plus the rates kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // After the usual console output, reads each run's bytes_per_second counter. Runs that failed
    // or that have no such counter are skipped.
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.str();
            if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
            // Aggregate rows appear only when repetitions are requested. Only their median and
            // mean are kept; other aggregates are ignored. Plain runs go into samples_.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians_[name] = it->second.value;
                if (run.aggregate_name == "mean") means_[name] = it->second.value;
            } else {
                samples_[name].push_back(it->second.value);
            }
        }
    }

    struct Rate {
        std::string name;
        double median_mbps; // the median aggregate, or the median of the runs seen
        double best_mbps;   // the fastest run (the mean when only aggregates were reported)
    };

    // MB/s of each benchmark, in the order first seen.
    std::vector<Rate> rates() const {
        std::vector<Rate> out;
        for (const std::string& name : order_) {
            std::vector<double> sorted;
            if (auto s = samples_.find(name); s != samples_.end()) sorted = s->second;
            std::sort(sorted.begin(), sorted.end());
            double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
            double best = sorted.empty() ? 0 : sorted.back();
            if (auto m = medians_.find(name); m != medians_.end()) median = m->second;
            if (sorted.empty())
                if (auto m = means_.find(name); m != means_.end()) best = m->second;
            out.push_back({name, median / 1e6, best / 1e6});
        }
        return out;
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, double> medians_;
    std::map<std::string, double> means_;
};

} // namespace

int main(int argc, char** argv) {
    // The first argument that is not a benchmark flag names the corpus.
    // --write-corpus=FILE saves the corpus in use as JSON lines and goes on.
    std::vector<char*> args{argv[0]};
    std::string corpus_path;
    std::string write_path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // "--write-corpus=" is 15 characters long; whatever follows is the file name.
        if (a.rfind("--write-corpus=", 0) == 0)
            write_path = std::string(a.substr(15));
        else if (a.rfind("--", 0) == 0 || !corpus_path.empty())
            args.push_back(argv[i]);
        else
            corpus_path = a;
    }
    int bench_argc = static_cast<int>(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data())) return 2;

    try {
        // Without a path, the corpus is generated with a fixed seed until it holds at least
        // 4,000,000 rendering bytes. An unreadable or malformed file ends the run with status 1.
        corpus() = corpus_path.empty() ? Generator(20240611).make(4'000'000) : read_corpus(corpus_path);
    } catch (const std::exception& e) {
        std::cerr << "link_bench: " << e.what() << "\n";
        return 1;
    }
    if (!write_path.empty()) {
        // Each line holds id, text and rendering, the format read_corpus reads back. The run
        // continues after writing.
        std::ofstream out(write_path, std::ios::binary);
        for (const MessageRecord& m : corpus().messages)
            out << boost::json::serialize(
                       boost::json::object{{"id", m.id}, {"text", m.text}, {"rendering", m.rendering}})
                << "\n";
        // The stream is checked once, after every line has been written, so a failure at any point
        // is reported here.
        if (!out) {
            std::cerr << "link_bench: cannot write " << write_path << "\n";
            return 1;
        }
    }
    std::size_t total_links = 0;
    // The digest and counts come from untimed find_links calls made before any benchmark runs.
    const std::string digest = links_digest(corpus().messages, total_links);
    std::size_t with_links = 0;
    for (const MessageRecord& m : corpus().messages)
        with_links += !chanrelay::search::find_links(m.rendering).empty();
    std::cout << "corpus: " << corpus().source << ", " << corpus().messages.size() << " messages ("
              << with_links << " with links), " << corpus().rendering_bytes << " bytes of rendering, "
              << total_links << " links\n";

    // Registration order is run order, and so it is also the row order of the summary.
    benchmark::RegisterBenchmark("find_http_yardstick", BM_find_http_yardstick);
    benchmark::RegisterBenchmark("find_links", BM_find_links);
    benchmark::RegisterBenchmark("find_links_reused_vector", BM_find_links_reused_vector);
    benchmark::RegisterBenchmark("find_share_links_reused_vector", BM_find_share_links_reused_vector);
    benchmark::RegisterBenchmark("get_all_messages_text/pic", BM_get_all_messages_text)->Arg(1);
    benchmark::RegisterBenchmark("get_all_messages_text/nopic", BM_get_all_messages_text)->Arg(0);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::cout << "\nMB/s (10^6 bytes of rendering per second of CPU time): median, best run\n";
    for (const auto& r : reporter.rates()) {
        char line[200];
        std::snprintf(line, sizeof line, "  %-30s %9.1f MB/s %9.1f MB/s\n", r.name.c_str(), r.median_mbps,
                      r.best_mbps);
        std::cout << line;
    }
    std::cout << "links digest (sha256): " << digest << "\n";
    // The typed table scans for more kinds and their codes; it is held to
    // 0.8 of the speed of GET /'s table over the same renderings. On a shared
    // machine the two are timed in alternation, pass by pass, in the thread's
    // CPU time, and the median of the paired ratios is reported.
    const auto [typed, table, ratio] = paired_table_speeds(21);
    char line[240];
    std::snprintf(
        line, sizeof line,
        "typed table (/api/search) %.1f MB/s vs GET / table %.1f MB/s (medians of 21 alternating passes): "
        "%.2fx (limit >= 0.80x, %.0f%% of the limit)\n",
        typed, table, ratio, ratio / 0.8 * 100);
    std::cout << line;
    return 0;
}
