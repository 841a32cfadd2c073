/*
 * Builds the text and date of a generated share-link post from a seed and a post number alone, so
 * the same pair always yields the same post. A Numbers stream is started from both values. Every
 * choice draws from that stream in the order the text is written: the quality tag, the title
 * words, an optional Latin word and year, the suffix, the description sentences, the hashtags, and
 * one or two share links. Changing or reordering any draw therefore changes every later part of
 * the post.
 */
#include "generated_posts.hpp"

#include <array>
#include <string_view>

namespace fake_tdjson {

namespace {

// The lists the text is drawn from. Each pick takes an entry by the next number modulo the list
// size, so changing a list's length or order changes the generated posts for every seed.
constexpr std::array<std::string_view, 64> title_words = {
    "星际",   "穿越",   "流浪",   "地球",   "沙丘",   "黑客",   "帝国",   "盗梦",   "空间",   "泰坦尼克",
    "复仇者", "联盟",   "阿凡达", "水之道", "蝙蝠侠", "小丑",   "哈利",   "波特",   "魔法",   "石头",
    "三体",   "狂飙",   "漫长",   "季节",   "繁花",   "庆余年", "琅琊榜", "甄嬛传", "西游记", "红楼梦",
    "射雕",   "英雄传", "天龙",   "八部",   "笑傲",   "江湖",   "仙剑",   "奇侠传", "神雕",   "侠侣",
    "长安",   "十二",   "时辰",   "人世间", "山海情", "觉醒",   "年代",   "大江",   "大河",   "隐秘",
    "角落",   "沉默",   "真相",   "白夜",   "追凶",   "开端",   "风起",   "陇西",   "雪中",   "悍刀行",
    "鬼吹灯", "盗墓",   "笔记",   "剧情"};
constexpr std::array<std::string_view, 24> latin_words = {
    "Dune",  "Interstellar", "Matrix", "Avatar",      "Inception", "Titanic",  "Joker",  "Batman",
    "Alien", "Gravity",      "Tenet",  "Oppenheimer", "Frozen",    "Coco",     "Up",     "Cars",
    "Mulan", "Heat",         "Fargo",  "Lost",        "Friends",   "Sherlock", "Dexter", "Vikings"};
constexpr std::array<std::string_view, 8> qualities = {"4K",       "1080P", "HDR",  "蓝光",
                                                       "杜比视界", "60帧",  "高码", "REMUX"};
constexpr std::array<std::string_view, 8> suffixes = {"国语中字",     "双语字幕",   "全集",     "完结",
                                                      "更新至第12集", "导演剪辑版", "特效字幕", "无删减"};
constexpr std::array<std::string_view, 40> description_words = {
    "这是", "一部",   "好电影", "经典", "科幻", "巨制", "画面", "震撼", "剧情", "紧凑",
    "演员", "演技",   "在线",   "高清", "资源", "收藏", "推荐", "观看", "值得", "一看",
    "豆瓣", "高分",   "口碑",   "爆棚", "年度", "最佳", "动作", "悬疑", "爱情", "喜剧",
    "动画", "纪录片", "家庭",   "冒险", "奇幻", "战争", "历史", "传记", "犯罪", "惊悚"};
constexpr std::array<std::string_view, 12> hashtags = {"#电影",     "#剧集", "#科幻",     "#动画",
                                                       "#纪录片",   "#4K",   "#阿里云盘", "#夸克网盘",
                                                       "#百度网盘", "#悬疑", "#国产剧",   "#美剧"};

// splitmix64: a good stream of numbers from any start.
struct Numbers {
    std::uint64_t state;
    std::uint64_t next() {
        // The state advances by the fixed increment before mixing, so even the first call returns
        // a mixed value and not the start state.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A value in [0, n) by modulo; n must be nonzero, since n == 0 would divide by zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <typename List> std::string_view pick(const List& list) { return list[below(list.size())]; }
    // One draw per character from the 62 letters and digits, left to right.
    std::string code(std::size_t length) {
        static constexpr std::string_view chars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t k = 0; k < length; ++k)
            out += chars[below(chars.size())];
        return out;
    }
};

// One share link; its parts are drawn in the order they are written.
std::string share_link(Numbers& n) {
    // The kind is drawn first, then the code parts in the order they appear in the link. below(7)
    // gives 0..6, and 6 falls to the default branch, so there are seven link shapes.
    const std::size_t kind = n.below(7);
    const auto code = [&](std::size_t length) { return n.code(length); };
    std::string link;
    switch (kind) {
    case 0: link = "https://pan.baidu.com/s/1" + code(22); return link + "?pwd=" + code(4);
    case 1: return "https://pan.quark.cn/s/" + code(12);
    case 2: return "https://www.alipan.com/s/" + code(11);
    case 3: link = "https://115cdn.com/s/sw" + code(9); return link + "?password=" + code(4);
    case 4: link = "https://cloud.189.cn/t/" + code(12); return link + "（访问码：" + code(4) + "）";
    case 5:
        link = "https://www.123pan.com/s/" + code(8);
        link += "-" + code(5);
        return link + "?提取码:" + code(4);
    default: return "https://caiyun.139.com/m/i?" + code(14);
    }
}

} // namespace

std::string generated_post_text(std::uint64_t seed, std::int64_t post) {
    // Seed and post number are folded into the stream's start state; the multiplication wraps
    // modulo 2^64.
    Numbers n{seed * 0x100000001B3ULL + static_cast<std::uint64_t>(post)};
    std::string text = "【";
    text += n.pick(qualities);
    text += "】";
    // The word count is drawn once as the loop starts: 2 or 3 title words.
    for (std::size_t k = 0, words = 2 + n.below(2); k < words; ++k)
        text += n.pick(title_words);
    if (n.below(2) == 0) {
        text += " ";
        text += n.pick(latin_words);
    }
    // Two times in three a year is added, from 1990 through 2024, because below(35) gives 0..34.
    if (n.below(3) != 0) text += " " + std::to_string(1990 + n.below(35));
    text += " ";
    text += n.pick(suffixes);
    text += "\n简介：";
    // 2 to 4 sentences of 4 to 8 words each. Every sentence but the last ends with the comma mark
    // and the last ends with the full stop.
    for (std::size_t sentence = 0, sentences = 2 + n.below(3); sentence < sentences; ++sentence) {
        for (std::size_t k = 0, words = 4 + n.below(5); k < words; ++k)
            text += n.pick(description_words);
        text += sentence + 1 == sentences ? "。" : "，";
    }
    text += "\n";
    for (std::size_t k = 0, tags = 1 + n.below(3); k < tags; ++k) {
        text += n.pick(hashtags);
        text += " ";
    }
    text += "\n链接：" + share_link(n);
    // One post in four gets a second link. It is drawn after the first, so the first link is the
    // same either way.
    if (n.below(4) == 0) text += "\n备用：" + share_link(n);
    return text;
}

// One minute per post from a fixed base: post 3 gives 1700000000 + 3 * 60 = 1700000180.
std::int64_t generated_post_date(std::int64_t post) { return 1700000000 + post * 60; }

} // namespace fake_tdjson
