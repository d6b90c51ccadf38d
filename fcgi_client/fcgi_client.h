// A minimal FastCGI client: just enough of the protocol to talk to a
// responder the way a web server does, plus the record encoder for hand-made
// malformed streams. The tests and the benchmark both drive the handler
// through it.
#pragma once

#include "deadline_io.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr uint8_t kFcgiBeginRequest = 1;
constexpr uint8_t kFcgiEndRequest = 3;
constexpr uint8_t kFcgiParams = 4;
constexpr uint8_t kFcgiStdin = 5;
constexpr uint8_t kFcgiStdout = 6;
constexpr uint8_t kFcgiStderr = 7;
constexpr uint8_t kFcgiRequestComplete = 0;
constexpr size_t kFcgiMaxContent = 65535;

using FcgiParams = std::vector<std::pair<std::string, std::string>>;

struct FcgiRequest {
    FcgiParams params;
    std::string body; // sent as STDIN records
    bool keep_conn = false;
    uint16_t id = 1;
    size_t chunk = 65528; // largest content per PARAMS/STDIN record
};

struct FcgiResponse {
    bool ended = false; // END_REQUEST arrived
    std::string out, err;
    uint32_t app_status = 0;
    uint8_t protocol_status = 0xff;
    std::string problem; // why the exchange stopped short, for failure messages
};

// One record, padded to a multiple of 8 bytes as web servers do; `version`
// other than 1 only for malformed-stream tests.
std::string fcgi_record(uint8_t type, uint16_t id, const std::string& content, uint8_t version = 1);

// A name-value pair with 1-byte lengths below 128, 4-byte lengths otherwise.
std::string fcgi_name_value(const std::string& name, const std::string& value);

// BEGIN_REQUEST for the responder role.
std::string fcgi_begin_request(uint16_t id, bool keep_conn);

// The whole request: BEGIN_REQUEST, PARAMS records and the empty PARAMS,
// STDIN records and the empty STDIN.
std::string fcgi_encode(const FcgiRequest& request);

// Connects to a Unix stream socket; -1 on failure.
int fcgi_connect(const std::string& path);

// Reads records until the END_REQUEST of `id`.
FcgiResponse fcgi_read_response(int fd, uint16_t id, const Deadline& deadline);

// Sends the request and reads its response on an open connection.
FcgiResponse fcgi_exchange(int fd, const FcgiRequest& request, const Deadline& deadline);

// One request on a connection of its own.
FcgiResponse fcgi_call(const std::string& socket_path, const FcgiRequest& request, const Deadline& deadline);
