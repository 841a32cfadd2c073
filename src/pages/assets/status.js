"use strict";
// The status page: /api/status drawn every few seconds.
(() => {
  const { el, api, localTime } = Page;
  const METHOD_NAMES = { resolve: "解析频道", search: "搜索消息", get: "获取消息", download: "下载文件" };
  // What the sign-in of an account not serving yet waits for.
  const WAITING_NAMES = {
    phone: "等待输入手机号", code: "等待验证码", password: "等待两步验证密码", qr: "等待扫码",
    registration: "等待注册", email: "等待输入邮箱", email_code: "等待邮箱验证码",
  };
  const longest = new Map(); // the longest remaining time seen per wait: the bar's full width
  const $ = (id) => document.getElementById(id);

  function bar(fraction) {
    const fill = el("span", { class: "bar-fill" });
    fill.style.width = `${Math.max(0, Math.min(1, fraction)) * 100}%`;
    return el("span", { class: "bar" }, fill);
  }

  function account(entry) {
    const waits = Object.entries(entry.flood_waits).map(([method, left]) => {
      const key = `${entry.index}/${method}`;
      longest.set(key, Math.max(longest.get(key) || 0, left));
      return el("li", { class: "wait", "data-method": method, "data-left": String(left) },
        el("span", {}, METHOD_NAMES[method] || method), bar(left / longest.get(key)), el("span", {}, `剩余 ${left} 秒`));
    });
    const state = entry.signed_in ? "已登录" : "未登录";
    const waiting = entry.waiting
      ? el("span", { class: "waiting" }, `（${WAITING_NAMES[entry.waiting] || "等待 " + entry.waiting}）`) : null;
    return el("div", { class: "account", "data-index": String(entry.index), "data-signed-in": String(entry.signed_in),
      "data-waiting": entry.waiting || undefined },
      el("h3", {}, `账号 ${entry.index}`),
      el("p", {}, el("span", { class: entry.signed_in ? "good" : "bad" }, state), waiting, "　连接：",
        el("span", { class: entry.connected ? "good" : "bad" }, entry.connection || "无")),
      el("p", {}, `打开的视频流：${entry.open_streams}`),
      waits.length ? el("ul", { class: "waits" }, ...waits) : el("p", {}, "没有限流等待"));
  }

  function cache(data) {
    if (!data.enabled) return [el("p", {}, "未启用（--cache-ttl 为 0）")];
    const rate = data.lookups ? data.hits / data.lookups : 0;
    return [
      el("p", {}, `条目 ${data.entries}，占用 ${(data.bytes / 1048576).toFixed(1)} / ${(data.max_bytes / 1048576).toFixed(0)} MiB`),
      bar(data.bytes / data.max_bytes),
      el("p", {}, `命中率 ${(rate * 100).toFixed(1)}%（${data.hits} / ${data.lookups}）`),
      bar(rate),
    ];
  }

  async function refresh() {
    try {
      const response = await api("/api/status");
      const data = await response.json();
      $("accounts").replaceChildren(...data.accounts.map(account));
      $("cache").replaceChildren(...cache(data.cache));
      $("errors").replaceChildren(...data.errors.slice().reverse().map((record) =>
        el("li", { class: record.level === "WARNING" ? "warn" : "bad" },
          el("time", { title: new Date(record.unix_ms).toISOString() }, localTime(new Date(record.unix_ms))), " ",
          el("span", { class: "level" }, record.level), " ", el("span", { dir: "auto" }, record.message))));
      if (!data.errors.length) $("errors").append(el("li", {}, "暂无"));
      $("updated").textContent = "更新于 " + localTime(new Date(), true);
      document.body.dataset.refreshes = String(Number(document.body.dataset.refreshes || 0) + 1);
    } catch (error) {
      $("updated").textContent = "无法获取状态：" + error.message;
    }
    setTimeout(refresh, 2000);
  }
  refresh();
})();
