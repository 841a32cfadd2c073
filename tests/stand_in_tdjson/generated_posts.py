"""The texts of "generate" posts, as the stand-in makes them (the formula of
generated_posts.cpp), for tests and benchmarks that compute what a search
must find."""

M64 = (1 << 64) - 1

TITLE_WORDS = (
    "星际", "穿越", "流浪", "地球", "沙丘", "黑客", "帝国", "盗梦", "空间", "泰坦尼克", "复仇者", "联盟", "阿凡达", "水之道", "蝙蝠侠", "小丑",
    "哈利", "波特", "魔法", "石头", "三体", "狂飙", "漫长", "季节", "繁花", "庆余年", "琅琊榜", "甄嬛传", "西游记", "红楼梦", "射雕", "英雄传",
    "天龙", "八部", "笑傲", "江湖", "仙剑", "奇侠传", "神雕", "侠侣", "长安", "十二", "时辰", "人世间", "山海情", "觉醒", "年代", "大江", "大河",
    "隐秘", "角落", "沉默", "真相", "白夜", "追凶", "开端", "风起", "陇西", "雪中", "悍刀行", "鬼吹灯", "盗墓", "笔记", "剧情",
)
LATIN_WORDS = (
    "Dune", "Interstellar", "Matrix", "Avatar", "Inception", "Titanic", "Joker", "Batman", "Alien", "Gravity",
    "Tenet", "Oppenheimer", "Frozen", "Coco", "Up", "Cars", "Mulan", "Heat", "Fargo", "Lost", "Friends",
    "Sherlock", "Dexter", "Vikings",
)
QUALITIES = (
    "4K", "1080P", "HDR", "蓝光", "杜比视界", "60帧", "高码", "REMUX",
)
SUFFIXES = (
    "国语中字", "双语字幕", "全集", "完结", "更新至第12集", "导演剪辑版", "特效字幕", "无删减",
)
DESCRIPTION_WORDS = (
    "这是", "一部", "好电影", "经典", "科幻", "巨制", "画面", "震撼", "剧情", "紧凑", "演员", "演技", "在线", "高清", "资源", "收藏", "推荐",
    "观看", "值得", "一看", "豆瓣", "高分", "口碑", "爆棚", "年度", "最佳", "动作", "悬疑", "爱情", "喜剧", "动画", "纪录片", "家庭", "冒险",
    "奇幻", "战争", "历史", "传记", "犯罪", "惊悚",
)
HASHTAGS = (
    "#电影", "#剧集", "#科幻", "#动画", "#纪录片", "#4K", "#阿里云盘", "#夸克网盘", "#百度网盘", "#悬疑", "#国产剧", "#美剧",
)
CODE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


class _Numbers:
    """splitmix64, as Numbers in generated_posts.cpp."""

    def __init__(self, state):
        self.state = state & M64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def pick(self, items):
        return items[self.below(len(items))]

    def code(self, length):
        return "".join(CODE_CHARS[self.below(len(CODE_CHARS))] for _ in range(length))


def _share_link(n):
    kind = n.below(7)
    if kind == 0:
        link = "https://pan.baidu.com/s/1" + n.code(22)
        return link + "?pwd=" + n.code(4)
    if kind == 1:
        return "https://pan.quark.cn/s/" + n.code(12)
    if kind == 2:
        return "https://www.alipan.com/s/" + n.code(11)
    if kind == 3:
        link = "https://115cdn.com/s/sw" + n.code(9)
        return link + "?password=" + n.code(4)
    if kind == 4:
        link = "https://cloud.189.cn/t/" + n.code(12)
        return link + "（访问码：" + n.code(4) + "）"
    if kind == 5:
        link = "https://www.123pan.com/s/" + n.code(8)
        link += "-" + n.code(5)
        return link + "?提取码:" + n.code(4)
    return "https://caiyun.139.com/m/i?" + n.code(14)


def generated_post_text(seed, post):
    """The text of post `post` (from 1) of a channel generated with `seed`."""
    n = _Numbers(seed * 0x100000001B3 + post)
    parts = ["【", n.pick(QUALITIES), "】"]
    for _ in range(2 + n.below(2)):
        parts.append(n.pick(TITLE_WORDS))
    if n.below(2) == 0:
        parts += [" ", n.pick(LATIN_WORDS)]
    if n.below(3) != 0:
        parts.append(" " + str(1990 + n.below(35)))
    parts += [" ", n.pick(SUFFIXES), "\n简介："]
    sentences = 2 + n.below(3)
    for sentence in range(sentences):
        for _ in range(4 + n.below(5)):
            parts.append(n.pick(DESCRIPTION_WORDS))
        parts.append("。" if sentence + 1 == sentences else "，")
    parts.append("\n")
    for _ in range(1 + n.below(3)):
        parts += [n.pick(HASHTAGS), " "]
    parts.append("\n链接：" + _share_link(n))
    if n.below(4) == 0:
        parts.append("\n备用：" + _share_link(n))
    return "".join(parts)


def generated_post_date(post):
    return 1700000000 + post * 60
