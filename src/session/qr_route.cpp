#include "session/qr_route.hpp"

#include "session/qr_svg.hpp"

#include <fmt/format.h>

namespace chanrelay::session {

namespace beast_http = boost::beast::http;

namespace {

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string pending_part(const std::string& link, std::string_view account_line) {
    return fmt::format(R"(<div id="sign-in" data-state="pending">{})"
                       R"(<p>用 Telegram 扫描二维码登录：设置 → 设备 → 连接桌面设备</p>)"
                       R"({}<p><code>{}</code></p></div>)",
                       account_line, qr_svg(link), escape_html(link));
}

// The part of the page that changes; data-state tells the script when to stop.
// A further account's code shows while it waits, though account 0 serves.
std::string sign_in_part(const SessionState& state) {
    if (state.qr_account && !state.qr_login_global.empty())
        return pending_part(
            state.qr_login_global,
            fmt::format(R"(<p class="account" data-account="{0}">账号 {0} 登录 (signs in account {0})</p>)",
                        *state.qr_account));
    if (state.clientStatic && state.clientStatic->status().signed_in)
        return R"(<div id="sign-in" data-state="signed-in"><p class="state">已登录</p></div>)";
    if (!state.clientStatic && !state.qr_login_global.empty()) return pending_part(state.qr_login_global, "");
    return R"(<div id="sign-in" data-state="none"><p class="state">没有等待扫码的二维码登录</p>)"
           R"(<p>No QR sign-in is pending: start the service with --qr to sign in by QR code.</p></div>)";
}

constexpr std::string_view page_head = R"(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>chanrelay 登录</title>
<style>
body { font-family: sans-serif; margin: 2em; text-align: center; background: #fff; color: #222; }
.state { font-size: 2em; }
code { word-break: break-all; color: #555; }
</style>
</head>
<body>
<h1>chanrelay</h1>
)";

// Fetches the page again (the same address, so a token in it comes along)
// and takes its changed part, until the account is signed in.
constexpr std::string_view page_tail = R"(
<script>
(() => {
  const box = document.getElementById("sign-in");
  const follow = async () => {
    try {
      const answer = await fetch(location.href, { cache: "no-store" });
      const page = new DOMParser().parseFromString(await answer.text(), "text/html");
      const next = page.getElementById("sign-in");
      if (next && next.outerHTML !== box.outerHTML) {
        box.innerHTML = next.innerHTML;
        box.dataset.state = next.dataset.state;
      }
    } catch (e) {}
    if (box.dataset.state !== "signed-in") setTimeout(follow, 1000);
  };
  setTimeout(follow, 1000);
})();
</script>
</body>
</html>
)";

} // namespace

boost::asio::awaitable<http::Response> qr_page(const SessionState& state) {
    http::Response response;
    response.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        // The address may carry the token, and the QR link signs the account in.
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'; frame-ancestors 'none'"},
    };
    response.body = std::string(page_head) + sign_in_part(state) + std::string(page_tail);
    co_return response;
}

} // namespace chanrelay::session
