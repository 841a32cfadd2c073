"use strict";
// What both pages share: the access token and the calls that carry it, and
// building the DOM from text only (nothing from a server is ever parsed as HTML).
const Page = (() => {
  const KEY = "chanrelay.token";
  // A token given in the address is kept for this tab and taken out of the
  // address bar and the history at once.
  const address = new URL(location.href);
  if (address.searchParams.has("token")) {
    sessionStorage.setItem(KEY, address.searchParams.get("token"));
    address.searchParams.delete("token");
    history.replaceState(history.state, "", address.pathname + address.search + address.hash);
  }

  // el("a", {class: "x", href: y}, "text", child): attributes as given,
  // children as nodes or text nodes.
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {}))
      if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? "" : value);
    node.append(...children.filter((child) => child !== null && child !== undefined));
    return node;
  }

  let asking = null;
  // Shows the token form at the top of the page; resolves once a token is entered.
  function askToken(wrong) {
    if (asking) return asking;
    let box = document.getElementById("token-box");
    if (!box) {
      box = el("div", { id: "token-box", class: "token" }, el("p", { class: "token-message" }),
        el("form", { class: "token-form" }, el("input", { type: "password", "aria-label": "访问令牌", autocomplete: "off" }),
          el("button", { type: "submit" }, "确定")));
      document.querySelector("main").prepend(box);
    }
    const input = box.querySelector("input");
    box.querySelector(".token-message").textContent = wrong
      ? "访问令牌不正确，请重新输入。"
      : "此服务需要访问令牌，请输入：";
    box.dataset.state = wrong ? "wrong" : "ask";
    box.hidden = false;
    input.value = "";
    input.focus();
    asking = new Promise((resolve) => {
      box.querySelector("form").onsubmit = (event) => {
        event.preventDefault();
        sessionStorage.setItem(KEY, input.value);
        box.hidden = true;
        box.dataset.state = "given";
        asking = null;
        resolve();
      };
    });
    return asking;
  }

  // fetch() with the token as a Bearer header; a 401 asks for the token
  // (again, saying it was wrong) and tries once more.
  async function api(path, init = {}) {
    for (;;) {
      const headers = new Headers(init.headers || {});
      const token = sessionStorage.getItem(KEY);
      if (token) headers.set("Authorization", "Bearer " + token);
      const response = await fetch(path, { ...init, headers, cache: "no-store", credentials: "omit" });
      if (response.status !== 401) return response;
      await askToken(token !== null);
    }
  }

  // Only these schemes become links; anything else stays text.
  function safeHref(url) {
    return /^(https?:\/\/|magnet:\?|ed2k:\/\/)[^\s\u0000-\u001f"<>\\]*$/i.test(url) ? url : null;
  }

  // "2026-12-17 19:01" in the browser's time zone (with ":34" when asked).
  function localTime(date, seconds) {
    const pad = (n) => String(n).padStart(2, "0");
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}` +
      (seconds ? `:${pad(date.getSeconds())}` : "");
  }

  return { el, api, safeHref, localTime };
})();
