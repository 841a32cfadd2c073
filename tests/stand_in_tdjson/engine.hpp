// The stand-in TDLib behind the exported C functions: clients, their sign-in
// state, the channels and files of the fixture, and the queue of answers and
// updates that td_receive hands out when they are due.
#pragma once

namespace fake_tdjson {

using LogCallback = void (*)(int verbosity_level, const char* message);

int create_client_id();
void send(int client_id, const char* request);
const char* receive(double timeout);
const char* execute(const char* request);
void set_log_message_callback(int max_verbosity_level, LogCallback callback);

} // namespace fake_tdjson
