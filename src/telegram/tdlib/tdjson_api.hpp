// The C functions of TDLib's JSON interface (libtdjson), as the library
// exports them. TDLib ships no header for them that we could include.
#pragma once

extern "C" {

// Creates a new TDLib instance and gives its identifier; the instance starts
// working once a request is sent to it.
int td_create_client_id();

// Sends a JSON-serialized request to the instance `client_id`; any thread.
void td_send(int client_id, const char* request);

// Waits up to `timeout` seconds for the next response or update of any
// instance; null when none came. The text stays valid until the next call on
// the same thread. Never called from two threads at once.
const char* td_receive(double timeout);

// Runs one of the few requests TDLib can answer synchronously.
const char* td_execute(const char* request);

// Called from TDLib's threads for each line of its internal log up to the
// verbosity given; a line at level 0 is followed by TDLib ending the process.
using td_log_message_callback_ptr = void (*)(int verbosity_level, const char* message);
void td_set_log_message_callback(int max_verbosity_level, td_log_message_callback_ptr callback);
}
