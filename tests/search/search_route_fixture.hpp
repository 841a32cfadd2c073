// The search route over real HTTP against the in-memory client, with the log
// captured: the fixture the search tests share.
#pragma once

#include "search/search_route.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

namespace chanrelay::testing {

// Both links are embedded in the canned messages below, and every expected result is built from
// these two constants.
inline const std::string alipan = "https://www.alipan.com/s/AbC123";
inline const std::string quark = "https://pan.quark.cn/s/q1";

// The search route over real HTTP, with the in-memory client published or
// not, and the log captured.
class SearchTest : public ::testing::Test {
protected:
    // Created fresh for each test, the client reaches the route only once publish() stores it in
    // the session, so tests that skip publish() see no client.
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    // The handler captures the RuntimeState, not its fields, so it reads session.clientStatic and
    // the search state at request time, after any change made through on_loop.
    LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        routes["/"] = [&state](const http::Request& request) {
            return search::get(state.session.clientStatic, state.search, request);
        };
        return routes;
    }};
    // Receives every log line through the ostream sink installed in SetUp, formatted "level -
    // message" by the pattern, which the tests match with find.
    std::ostringstream log;

    void SetUp() override {
        auto logger =
            std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
        logger->set_pattern("%l - %v");
        spdlog::set_default_logger(logger);
        // "demo" has chat id -100 and message 7 carrying the alipan link; "other" has chat id -200
        // and message 9 carrying the quark link.
        client->channels["demo"] = {-100, {text_message(7, "名称：Film A 描述：x " + alipan)}};
        client->channels["other"] = {-200, {text_message(9, "名称：Film B 描述：" + quark)}};
    }

    void publish() {
        // The assignment runs inside on_loop, as do the reads in searches(), rather than directly
        // from the test body.
        server.on_loop([this] { server.state().session.clientStatic = client; });
    }

    // The checks are EXPECTs, so a wrong status or content type is reported but the body is still
    // parsed; each element of "results" must be a JSON string.
    std::vector<std::string> results_of(const HttpResult& result) {
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        std::vector<std::string> results;
        auto body = boost::json::parse(result.body);
        for (const auto& item : body.at("results").as_array())
            results.emplace_back(item.as_string());
        return results;
    }

    std::string error_of(const HttpResult& result) {
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        return std::string(boost::json::parse(result.body).at("error").as_string());
    }

    // Copies the recorded search calls inside on_loop and returns that copy.
    std::vector<SearchCall> searches() {
        std::vector<SearchCall> calls;
        server.on_loop([&] { calls = client->searches; });
        return calls;
    }
};

} // namespace chanrelay::testing
