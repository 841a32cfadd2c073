/*
 * Downloads a message's media through the given client into memory, logging the start, the size
 * and any failure; a message without media and any std::exception both end as nothing.
 */
#include "media/download_media.hpp"

#include "common/log.hpp"

#include <spdlog/spdlog.h>

namespace chanrelay::media {

boost::asio::awaitable<std::optional<std::string>>
download_media(std::shared_ptr<telegram::Client> clientTemp, telegram::MessageRecord message) {
    spdlog::info("开始下载: {}", message.id);
    try {
        auto image_bytes = co_await clientTemp->download_media(message);
        if (!image_bytes) {
            spdlog::warn("下载失败: 消息 {} 没有媒体", message.id);
            co_return std::nullopt;
        }
        spdlog::info("Image downloaded to memory, size: {} bytes", image_bytes->size());
        co_return image_bytes;
    } catch (const std::exception& e) { spdlog::error("下载过程中出现错误: {}", escape_for_log(e.what())); }
    co_return std::nullopt;
}

} // namespace chanrelay::media
