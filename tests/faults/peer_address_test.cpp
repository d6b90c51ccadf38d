// Under FastCGI on TCP the kit answers only the addresses listed in
// FCGI_WEB_SERVER_ADDRS: anyone else's connection is closed unread.
#include "../process/fcgi_fixture.h"
#include "../process/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler with a listening TCP socket on 127.0.0.1 as its fd 0.
bool start_on_tcp(const std::vector<std::string>& env, int& port, pid_t& pid)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    SpawnSpec launch;
    launch.argv = handler_command();
    launch.env = env;
    launch.listen_fd = fd;
    Child child;
    ok = ok && spawn(launch, child);
    close_fd(fd);
    close_fd(child.out);
    close_fd(child.err);
    port = ntohs(addr.sin_port);
    pid = child.pid;
    return ok;
}

FcgiResponse exchange_from(const std::string& source, int port, const std::string& query)
{
    FcgiResponse response;
    int fd = tcp_connect_from(source, "127.0.0.1", port);
    if (fd < 0) {
        response.problem = "cannot connect from " + source;
        return response;
    }
    response = fcgi_exchange(fd, fcgi_request(get_request(query)), deadline_for("the exchange from " + source, kRunTimeout));
    close_fd(fd);
    return response;
}

using FaultTest = FcgiTest;

TEST_F(FaultTest, UnlistedPeerGetsNoAnswerAndChangesNothing)
{
    std::vector<std::string> env = camera_env();
    env.push_back("FCGI_WEB_SERVER_ADDRS=127.0.0.1");
    int port = 0;
    pid_t pid = -1;
    ASSERT_TRUE(start_on_tcp(env, port, pid));

    for (int i = 0; i < 2; ++i) {
        FcgiResponse refused = exchange_from("127.0.0.2", port, "pan=90000&tilt=-45000&panby=1&tiltby=2&zoom=10");
        // Closed unread: the client sees end of file or a reset.
        EXPECT_FALSE(refused.ended);
        EXPECT_EQ(refused.out, "");
    }
    expect_effects({}, {});

    // The listed address is served by the same process, whose stored pan
    // shows that the refused "pan=90000" never ran.
    expect_answer(exchange_from("127.0.0.1", port, "tilt=-45000&zoom=10"), kOk);
    expect_effects({absolute_move(",45.000000")}, {1});
}

} // namespace
