/*
 * Builds the bytes of a FastCGI request and reads back the records of its response. fcgi_encode
 * lays out BEGIN_REQUEST, then the PARAMS and STDIN streams, each ended by an empty record.
 * fcgi_exchange sends all of that under the deadline, then hands the socket to fcgi_read_response.
 * That function buffers bytes until a whole record is there and sorts records into stdout, stderr
 * and the END_REQUEST status. fcgi_call adds a connection of its own and closes it afterwards.
 * Every failure is reported in FcgiResponse::problem.
 */
#include "fcgi_client.h"

#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void put_be16(std::string& out, uint32_t v)
{
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// Big-endian read of `bytes` bytes at `at`; the caller must have checked that they are in `in`.
static uint32_t get_be(const std::string& in, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<uint8_t>(in[at + i]);
    return v;
}

std::string fcgi_record(uint8_t type, uint16_t id, const std::string& content, uint8_t version)
{
    // Pads to a multiple of 8: 13 content bytes get 3 padding bytes, while 16 get 0 through the
    // outer % 8.
    size_t padding = (8 - content.size() % 8) % 8;
    std::string rec;
    rec += static_cast<char>(version);
    rec += static_cast<char>(type);
    put_be16(rec, id);
    // The length field holds 16 bits, so content must be at most 65535 bytes.
    put_be16(rec, static_cast<uint32_t>(content.size()));
    rec += static_cast<char>(padding);
    rec += '\0';
    rec += content;
    rec.append(padding, '\0');
    return rec;
}

static void put_length(std::string& out, size_t n)
{
    if (n < 128) {
        out += static_cast<char>(n);
        return;
    }
    // Four-byte form with the top bit set: 200 becomes 0x80 0x00 0x00 0xC8.
    put_be16(out, static_cast<uint32_t>((n >> 16) | 0x8000));
    put_be16(out, static_cast<uint32_t>(n & 0xffff));
}

std::string fcgi_name_value(const std::string& name, const std::string& value)
{
    std::string out;
    put_length(out, name.size());
    put_length(out, value.size());
    return out + name + value;
}

std::string fcgi_begin_request(uint16_t id, bool keep_conn)
{
    // Role in bytes 0-1 (big-endian), the keep-connection flag in byte 2, and the remaining bytes
    // zero.
    std::string body(8, '\0');
    body[1] = 1; // responder
    body[2] = keep_conn ? 1 : 0;
    return fcgi_record(kFcgiBeginRequest, id, body);
}

// A stream split into records of at most `chunk` bytes, ended by an empty one.
static std::string fcgi_stream(uint8_t type, uint16_t id, const std::string& data, size_t chunk)
{
    // A chunk of 0 would never advance `at`, hence at least 1. With 20 bytes and chunk 8, the
    // records hold 8, 8, 4 and then 0 bytes.
    chunk = std::min(std::max<size_t>(chunk, 1), kFcgiMaxContent);
    std::string out;
    for (size_t at = 0; at < data.size(); at += chunk)
        out += fcgi_record(type, id, data.substr(at, chunk));
    return out + fcgi_record(type, id, "");
}

std::string fcgi_encode(const FcgiRequest& request)
{
    std::string params;
    for (const auto& [name, value] : request.params)
        params += fcgi_name_value(name, value);
    return fcgi_begin_request(request.id, request.keep_conn) +
           fcgi_stream(kFcgiParams, request.id, params, request.chunk) +
           fcgi_stream(kFcgiStdin, request.id, request.body, request.chunk);
}

int fcgi_connect(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must be left for the terminating NUL, which the zeroed address already supplies.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    path.copy(addr.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // close_fd also sets fd to -1, so a failed connect returns -1.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        close_fd(fd);
    return fd;
}

FcgiResponse fcgi_read_response(int fd, uint16_t id, const Deadline& deadline)
{
    FcgiResponse resp;
    std::string buf;
    for (;;) {
        while (buf.size() >= 8) {
            // Bytes 4-5 hold the content length and byte 6 the padding; decoding waits until the
            // whole record has arrived.
            size_t length = get_be(buf, 4, 2), padding = static_cast<uint8_t>(buf[6]);
            if (buf.size() < 8 + length + padding)
                break;
            uint8_t version = static_cast<uint8_t>(buf[0]), type = static_cast<uint8_t>(buf[1]);
            std::string content = buf.substr(8, length);
            // A record with another version or another request id ends the read instead of being
            // skipped.
            if (version != 1 || get_be(buf, 2, 2) != id) {
                resp.problem = "record with version " + std::to_string(version) + " and id " +
                               std::to_string(get_be(buf, 2, 2));
                return resp;
            }
            buf.erase(0, 8 + length + padding);
            if (type == kFcgiStdout) {
                resp.out += content;
            } else if (type == kFcgiStderr) {
                resp.err += content;
            } else if (type == kFcgiEndRequest && length == 8) {
                resp.ended = true;
                resp.app_status = get_be(content, 0, 4);
                resp.protocol_status = static_cast<uint8_t>(content[4]);
                if (!buf.empty())
                    resp.problem = "bytes after END_REQUEST";
                return resp;
            } else {
                resp.problem = "unexpected record type " + std::to_string(type);
                return resp;
            }
        }
        long n = read_some(fd, buf, deadline);
        if (n <= 0) {
            // Tells apart the peer closing the connection, the deadline passing and a read error.
            resp.problem = n == 0 ? "connection closed before END_REQUEST"
                           : deadline.passed() ? "no END_REQUEST: " + deadline.missed()
                                               : "reading failed before END_REQUEST";
            return resp;
        }
    }
}

FcgiResponse fcgi_exchange(int fd, const FcgiRequest& request, const Deadline& deadline)
{
    if (!write_all(fd, fcgi_encode(request), deadline)) {
        FcgiResponse resp;
        resp.problem = deadline.passed() ? "could not send the request: " + deadline.missed()
                                         : "could not send the request";
        return resp;
    }
    return fcgi_read_response(fd, request.id, deadline);
}

FcgiResponse fcgi_call(const std::string& socket_path, const FcgiRequest& request, const Deadline& deadline)
{
    int fd = fcgi_connect(socket_path);
    if (fd < 0) {
        FcgiResponse resp;
        resp.problem = "cannot connect to " + socket_path;
        return resp;
    }
    FcgiResponse resp = fcgi_exchange(fd, request, deadline);
    // The connection is closed whatever the exchange returned.
    close_fd(fd);
    return resp;
}
