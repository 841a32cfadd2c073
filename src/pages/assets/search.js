"use strict";
// The search page: the query lives in the address (q, channels, types), the
// results come line by line from /api/search?stream=1 as channels answer.
(() => {
  const { el, api, safeHref, localTime } = Page;
  const TYPE_NAMES = {
    baidu: "百度网盘", aliyun: "阿里云盘", quark: "夸克网盘", uc: "UC网盘", 115: "115网盘", tianyi: "天翼云盘",
    mobile: "移动云盘", 123: "123云盘", pikpak: "PikPak", xunlei: "迅雷云盘", magnet: "磁力链接", ed2k: "电驴链接",
  };
  const $ = (id) => document.getElementById(id);
  const box = $("q");
  const chips = $("chips");
  const toggles = $("types");
  const results = $("results");

  let defaults = [];
  let allTypes = [];
  let channels = [];
  let types = new Set();
  let running = null; // the AbortController of the search under way
  let cards = []; // the cards shown, with their sort keys, newest first

  function readAddress() {
    const params = new URLSearchParams(location.search);
    const listed = (name) => (params.get(name) || "").split(",").map((s) => s.trim()).filter(Boolean);
    box.value = params.get("q") || "";
    channels = params.has("channels") ? listed("channels") : defaults.slice();
    const asked = listed("types").filter((t) => allTypes.includes(t));
    types = new Set(asked.length ? asked : allTypes);
  }

  function address() {
    const params = new URLSearchParams();
    params.set("q", box.value.trim());
    const same = channels.length === defaults.length && channels.every((c, i) => c === defaults[i]);
    if (!same) params.set("channels", channels.join(","));
    if (types.size !== allTypes.length) params.set("types", allTypes.filter((t) => types.has(t)).join(","));
    return "/search?" + params.toString();
  }

  function drawChips() {
    chips.replaceChildren(...channels.map((channel) => {
      const remove = el("button", { type: "button", class: "chip-remove", "aria-label": "移除 " + channel, title: "移除" }, "×");
      remove.onclick = () => { channels = channels.filter((c) => c !== channel); drawChips(); };
      return el("li", { class: "chip" }, el("span", { class: "chip-name" }, channel), remove);
    }));
  }

  function drawToggles() {
    toggles.replaceChildren(...allTypes.map((type) => {
      const button = el("button", { type: "button", class: "toggle", "data-type": type, "aria-pressed": String(types.has(type)) },
        TYPE_NAMES[type] || type);
      button.onclick = () => {
        if (types.has(type)) types.delete(type); else types.add(type);
        if (types.size === 0) types = new Set(allTypes);
        drawToggles();
      };
      return button;
    }));
  }

  function copyButton(label, text) {
    const button = el("button", { type: "button", class: "copy" }, label);
    button.onclick = async () => {
      try {
        await navigator.clipboard.writeText(text);
        button.textContent = "已复制";
      } catch (error) {
        button.textContent = "复制失败";
      }
      setTimeout(() => { button.textContent = label; }, 1500);
    };
    return button;
  }

  function linkItem(link) {
    const href = safeHref(link.url);
    const shown = href ? el("a", { href, rel: "noreferrer noopener", target: "_blank", class: "url" }, link.url)
                       : el("span", { class: "url" }, link.url);
    const code = link.password ? el("span", { class: "code" }, "提取码: ", el("span", { class: "code-value" }, link.password)) : null;
    const copyAll = copyButton("复制", link.password ? `${link.url} 提取码: ${link.password}` : link.url);
    const copyCode = link.password ? copyButton("复制提取码", link.password) : null;
    return el("li", { class: "link" }, shown, code, el("span", { class: "actions" }, copyAll, copyCode));
  }

  function player(result, place) {
    const button = el("button", { type: "button", class: "play" }, "▶ 播放");
    button.onclick = async () => {
      button.disabled = true;
      const params = new URLSearchParams({ id: result.message_id, channelUsername: result.channel });
      let source = "/video?" + params;
      const signed = await api("/api/sign?path=/video&" + params);
      if (signed.ok) source = (await signed.json()).url;
      const video = el("video", { controls: true, autoplay: true, preload: "metadata", class: "video" });
      video.src = source;
      place.replaceChildren(video);
    };
    return button;
  }

  function card(result) {
    const date = new Date(result.datetime);
    const media = el("div", { class: "card-media" });
    if (result.images && result.images.length)
      media.append(el("img", { src: result.images[0], loading: "lazy", alt: "", decoding: "async" }));
    if (result.video) media.append(player(result, media));
    const groups = new Map();
    for (const link of result.links) {
      if (!groups.has(link.type)) groups.set(link.type, []);
      groups.get(link.type).push(link);
    }
    const links = el("div", { class: "links" }, ...[...groups].map(([type, list]) =>
      el("div", { class: "link-group", "data-type": type },
        el("span", { class: "type" }, TYPE_NAMES[type] || type), el("ul", {}, ...list.map(linkItem)))));
    return el("article", { class: "card", "data-id": result.unique_id },
      media.childNodes.length ? media : null,
      el("div", { class: "card-body" },
        el("h2", { class: "title", dir: "auto" }, result.title || "（无标题）"),
        el("p", { class: "meta" },
          el("span", { class: "channel", dir: "auto" }, result.channel),
          el("time", { datetime: result.datetime, title: result.datetime.replace("T", " ").replace("Z", " UTC") },
            localTime(date))),
        links));
  }

  // Newest first, as /api/search orders them: by time, then by post id.
  function later(a, b) {
    return a.time !== b.time ? a.time > b.time : a.id > b.id;
  }

  function place(result) {
    const entry = { time: Date.parse(result.datetime), id: Number(result.message_id), node: card(result) };
    let low = 0;
    let high = cards.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (later(entry, cards[middle])) high = middle; else low = middle + 1;
    }
    results.insertBefore(entry.node, low < cards.length ? cards[low].node : null);
    cards.splice(low, 0, entry);
  }

  function say(id, text) { $(id).textContent = text; }

  async function search() {
    if (running) running.abort();
    const query = box.value.trim();
    cards = [];
    results.replaceChildren();
    say("trouble", "");
    say("count", "");
    if (!query) { say("progress", ""); document.body.dataset.state = "idle"; return; }
    if (!channels.length) { say("progress", "请至少添加一个频道"); return; }
    const controller = running = new AbortController();
    performance.clearMarks();
    const params = new URLSearchParams({ kw: query, channels: channels.join(","), res: "results", stream: "1" });
    if (types.size !== allTypes.length) params.set("cloud_types", [...types].join(","));
    const total = channels.length;
    let answered = 0;
    let found = 0;
    const failed = [];
    document.body.dataset.state = "searching";
    say("progress", `0 / ${total} 个频道`);
    // Cards are drawn as their lines come, up to a few milliseconds' worth
    // at a time: the rest waits for the next frame, so that a burst of
    // channels answering at once never holds a frame up for long. A line
    // coming after a pause starts drawing at once.
    const queue = [];
    let scheduled = false;
    let sliceUntil = 0;
    const drain = () => {
      while (queue.length && performance.now() < sliceUntil) queue.shift()();
      if (queue.length && !scheduled) {
        scheduled = true;
        requestAnimationFrame(() => {
          scheduled = false;
          if (controller.signal.aborted) return;
          sliceUntil = performance.now() + 6;
          drain();
        });
      }
    };
    const take = (line, at) => {
      for (const result of line.results || []) queue.push(() => drawn(result, at));
      queue.push(() => lineOf(line));
      if (scheduled) return;
      if (performance.now() > sliceUntil + 16) sliceUntil = performance.now() + 3;
      drain();
    };
    const drawn = (result, at) => {
      place(result);
      found += 1;
      if (found > 1) return;
      // For the benchmark: when the line that brought the first card arrived,
      // when the card was drawn, and the end of the frame that shows it (a
      // message posted from within the frame runs after its rendering).
      performance.mark("chanrelay:first-card-line", { startTime: at });
      performance.mark("chanrelay:first-card");
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => performance.mark("chanrelay:first-card-painted");
        channel.port2.postMessage(0);
      });
    };
    const lineOf = (line) => {
      if (line.channel !== undefined) {
        answered += 1;
        if (line.error !== undefined) failed.push(line.channel);
        say("progress", `${answered} / ${total} 个频道`);
        say("count", `共 ${found} 条结果`);
        if (failed.length) say("trouble", "搜索失败的频道：" + failed.join("、"));
      } else if (line.data) {
        const parts = [];
        if (line.data.failed.length) parts.push("搜索失败的频道：" + line.data.failed.join("、"));
        if (line.data.pending.length) parts.push("超出时间未回应的频道：" + line.data.pending.join("、"));
        say("trouble", parts.join("；"));
        say("count", `共 ${found} 条结果`);
        say("progress", `${answered} / ${total} 个频道` + (line.data.pending.length ? "（已超时）" : "（完成）"));
        document.body.dataset.state = "done";
        performance.mark("chanrelay:done");
      }
    };
    try {
      const response = await api("/api/search?" + params, { signal: controller.signal });
      if (!response.ok) {
        const body = await response.json().catch(() => ({}));
        say("progress", "搜索失败：" + (body.message || body.error || response.status));
        document.body.dataset.state = "failed";
        return;
      }
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let pending = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const arrived = performance.now();
        pending += decoder.decode(value, { stream: true });
        let end;
        while ((end = pending.indexOf("\n")) >= 0) {
          const text = pending.slice(0, end);
          pending = pending.slice(end + 1);
          if (text) take(JSON.parse(text), arrived);
        }
      }
    } catch (error) {
      if (controller.signal.aborted) return;
      say("progress", "搜索中断：" + error.message);
      document.body.dataset.state = "failed";
    }
  }

  $("search-form").onsubmit = (event) => {
    event.preventDefault();
    const target = address();
    if (target !== location.pathname + location.search) history.pushState(null, "", target);
    search();
  };
  $("add-form").onsubmit = (event) => {
    event.preventDefault();
    const input = $("add-channel");
    for (const name of input.value.split(/[\s,，]+/).map((s) => s.replace(/^@/, "")).filter(Boolean))
      if (!channels.includes(name)) channels.push(name);
    input.value = "";
    drawChips();
  };
  document.addEventListener("keydown", (event) => {
    const typing = ["INPUT", "TEXTAREA"].includes(document.activeElement.tagName);
    if (event.key === "/" && !typing) { event.preventDefault(); box.focus(); box.select(); }
  });
  window.addEventListener("popstate", () => { readAddress(); drawChips(); drawToggles(); search(); });

  box.focus();
  (async () => {
    const response = await api("/api/channels");
    const body = await response.json();
    defaults = body.channels;
    allTypes = body.types;
    readAddress();
    drawChips();
    drawToggles();
    document.body.dataset.ready = "1";
    if (box.value) search();
    box.focus();
  })();
})();
