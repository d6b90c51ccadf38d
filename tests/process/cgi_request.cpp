/*
 * Turns a row-friendly description of a request into what a web server would pass on.
 * cgi_variables lists the three fixed variables first and then only the ones the request sets.
 * fcgi_request pairs that list with the body. get_request and post_request build the two usual
 * requests. with_length and with_method take their request by value and return a changed copy, so
 * one row can start from a valid request and alter a single field.
 */
#include "cgi_request.h"

CgiVariables cgi_variables(const CgiRequest& request)
{
    CgiVariables vars = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"SCRIPT_NAME", "/ptz"}};
    // QUERY_STRING is always sent, even when empty. The optional fields are left out entirely when
    // nullopt, which is how a missing variable is told apart from an empty one.
    if (request.method)
        vars.emplace_back("REQUEST_METHOD", *request.method);
    vars.emplace_back("QUERY_STRING", request.query);
    if (request.content_length)
        vars.emplace_back("CONTENT_LENGTH", *request.content_length);
    if (request.content_type)
        vars.emplace_back("CONTENT_TYPE", *request.content_type);
    if (request.transfer_encoding)
        vars.emplace_back("HTTP_TRANSFER_ENCODING", *request.transfer_encoding);
    return vars;
}

FcgiRequest fcgi_request(const CgiRequest& request)
{
    FcgiRequest out;
    out.params = cgi_variables(request);
    out.body = request.body;
    return out;
}

CgiRequest get_request(const std::string& query)
{
    CgiRequest request;
    request.query = query;
    return request;
}

CgiRequest post_request(const std::string& query, const std::string& body, const std::string& type)
{
    CgiRequest request;
    request.method = "POST";
    request.query = query;
    request.content_type = type;
    request.content_length = std::to_string(body.size());
    request.body = body;
    return request;
}

CgiRequest with_length(CgiRequest request, std::optional<std::string> length)
{
    request.content_length = std::move(length);
    return request;
}

CgiRequest with_method(CgiRequest request, std::optional<std::string> method)
{
    request.method = std::move(method);
    return request;
}

// The caller must pass a size at least as long as the prefix; the padding is size minus the
// prefix's length.
std::string sized(const std::string& prefix, size_t size) { return prefix + std::string(size - prefix.size(), 'x'); }

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string zoom_query(int first, int last)
{
    std::string q;
    for (int level = first; level <= last; ++level)
        q += (q.empty() ? "zoom=" : "&zoom=") + std::to_string(level * 10);
    return q;
}
