/*
 * Opens loopback TCP connections, optionally from a chosen source address, and makes one HTTP/1.0
 * GET per connection. http_get connects, sends the request and reads until the server closes, all
 * under one deadline. It then splits the reply into a status and a body, or records why it could
 * not.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static sockaddr_in loopback(const std::string& address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

int tcp_connect_from(const std::string& from, const std::string& to, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A source port of 0 lets the kernel pick a free port when binding.
    sockaddr_in source = loopback(from, 0), target = loopback(to, port);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0))
        close_fd(fd);
    return fd;
}

HttpAnswer http_get(int port, const std::string& target, const Deadline& deadline)
{
    HttpAnswer answer;
    int fd = tcp_connect_from("127.0.0.1", "127.0.0.1", port);
    if (fd < 0) {
        answer.problem = "cannot connect";
        return answer;
    }
    // HTTP/1.0 without keep-alive makes the server close after answering, and that close is what
    // ends the read loop below.
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    if (!write_all(fd, request, deadline)) {
        answer.problem = deadline.failed("cannot send");
    } else {
        long n;
        while ((n = read_some(fd, reply, deadline)) > 0) {
        }
        if (n < 0)
            answer.problem = deadline.failed("read failed");
    }
    close_fd(fd);
    size_t end = reply.find("\r\n\r\n");
    if (!answer.problem.empty() || reply.compare(0, 7, "HTTP/1.") != 0 || reply.size() < 12 || end == std::string::npos) {
        if (answer.problem.empty())
            answer.problem = reply.empty() ? "connection closed without an answer" : "malformed answer";
        return answer;
    }
    answer.answered = true;
    // The status code starts at offset 9: in "HTTP/1.1 404 Not Found" atoi reads 404 and stops at
    // the space.
    answer.status = atoi(reply.c_str() + 9);
    answer.body = reply.substr(end + 4);
    return answer;
}
