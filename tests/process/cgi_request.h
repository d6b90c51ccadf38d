// A request as the web server hands it on: its CGI variables and its body.
// The same description drives a CGI run (environment and stdin) and a
// FastCGI exchange (PARAMS and STDIN records), so a table of requests can be
// put to the handler either way.
#pragma once

#include "fcgi_client.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

const std::string kForm = "application/x-www-form-urlencoded";

struct CgiRequest {
    std::optional<std::string> method = "GET"; // nullopt: no REQUEST_METHOD at all
    std::string query;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length; // nullopt: no CONTENT_LENGTH at all
    std::optional<std::string> transfer_encoding; // HTTP_TRANSFER_ENCODING, as the client's header passed on
    std::string body;
};

using CgiVariables = std::vector<std::pair<std::string, std::string>>;

// GATEWAY_INTERFACE, SERVER_PROTOCOL and SCRIPT_NAME, then what `request` sets.
CgiVariables cgi_variables(const CgiRequest& request);

// `request` as a web server sends it over FastCGI: its CGI variables as
// PARAMS, its body as STDIN.
FcgiRequest fcgi_request(const CgiRequest& request);

// A GET with `query`, without CONTENT_LENGTH.
CgiRequest get_request(const std::string& query);

// A POST of `body` (CONTENT_LENGTH its size) with `query` in the URL.
CgiRequest post_request(const std::string& query, const std::string& body, const std::string& type = kForm);

// `request` with CONTENT_LENGTH set to `length`, or without it (nullopt).
CgiRequest with_length(CgiRequest request, std::optional<std::string> length);

// `request` with REQUEST_METHOD set to `method`, or without it (nullopt).
CgiRequest with_method(CgiRequest request, std::optional<std::string> method);

// `prefix` padded with 'x' to exactly `size` bytes.
std::string sized(const std::string& prefix, size_t size);

std::string repeated(const std::string& piece, int times);

// "zoom=10&zoom=20&..." for the whole zoom levels first..last.
std::string zoom_query(int first, int last);
