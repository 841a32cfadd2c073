// The C interface of TDLib's td_json_client.h and td_log.h, as the stand-in
// libtdjson.so exports it. Nothing else is exported (see exports.map).
#include "engine.hpp"

#define FAKE_TDJSON_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_TDJSON_EXPORT int td_create_client_id() { return fake_tdjson::create_client_id(); }

FAKE_TDJSON_EXPORT void td_send(int client_id, const char* request) { fake_tdjson::send(client_id, request); }

FAKE_TDJSON_EXPORT const char* td_receive(double timeout) { return fake_tdjson::receive(timeout); }

FAKE_TDJSON_EXPORT const char* td_execute(const char* request) { return fake_tdjson::execute(request); }

FAKE_TDJSON_EXPORT void td_set_log_message_callback(int max_verbosity_level,
                                                    void (*callback)(int verbosity_level,
                                                                     const char* message)) {
    fake_tdjson::set_log_message_callback(max_verbosity_level, callback);
}
