// The media routes served over loopback HTTP by a LoopServer, with the
// in-memory Telegram client and the process output captured.
#pragma once

#include "captured_output.hpp"
#include "common/log.hpp"
#include "media/image_route.hpp"
#include "media/video_route.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace chanrelay::testing {

// Deterministic file content, different for every seed.
inline std::string file_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

inline MessageRecord video_message(std::int64_t id, std::int64_t file_id, std::int64_t size,
                                   std::optional<std::string> mime_type = "video/mp4",
                                   std::optional<std::string> file_name = "clip.mp4") {
    MessageRecord message = text_message(id, "a video");
    message.video = telegram::VideoInfo{size, std::move(mime_type), std::move(file_name), {}};
    message.has_media = true;
    message.video_file_id = file_id;
    message.media_file_id = file_id;
    message.media_size = size;
    return message;
}

inline MessageRecord media_message(std::int64_t id, std::int64_t file_id, std::int64_t size) {
    MessageRecord message = text_message(id, "a picture");
    message.has_media = true;
    message.media_file_id = file_id;
    message.media_size = size;
    return message;
}

// The `error` of an error object body.
inline std::string error_of(const HttpResult& result) {
    return std::string(boost::json::parse(result.body).as_object().at("error").as_string());
}

class MediaRoutesTest : public ::testing::Test {
protected:
    MediaRoutesTest() { setup_logging(); }

    // Publishes the client, as the sign-in task does.
    void sign_in() {
        server.on_loop([this] { server.state().session.clientStatic = client; });
    }

    // A value read on the loop thread, where the client and state live.
    template <typename F> auto on_loop(F read) {
        decltype(read()) value{};
        server.on_loop([&] { value = read(); });
        return value;
    }

    // Declared first so that it is restored after the server has stopped.
    CapturedOutput output;
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        routes["/video"] = [&state](const http::Request& request) {
            return media::video_stream(state.session.clientStatic, request);
        };
        routes["/down"] = [&state](const http::Request& request) {
            return media::down(state.session.clientStatic, state.args.picNone, request);
        };
        return routes;
    }};
};

} // namespace chanrelay::testing
