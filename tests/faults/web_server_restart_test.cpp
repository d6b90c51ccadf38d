// lighttpd restarted while clients keep asking: each new lighttpd spawns a
// new handler, and every request that is answered is answered right and ran
// exactly once; a request that got no answer ran at most once.
#include "../process/http_client.h"
#include "../process/lighttpd_server.h"
#include "../process/process_fixture.h"

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr int kClients = 4;
constexpr int kRequestsPerClient = 600; // upper bound; the test stops them sooner
constexpr int kRestarts = 3;
// Answers before each restart and after the last: the run is paced by what
// the server answers, not by the clock, so a slow machine only makes it longer.
constexpr size_t kAnswersBetweenRestarts = 40;

using WebServerRestartTest = ProcessTest;

TEST_F(WebServerRestartTest, NoRequestAnsweredWrongly)
{
    if (handler_is_emulated())
        GTEST_SKIP() << "lighttpd has to exec the handler itself, without the emulator";
    // Handlers left behind by a stopped lighttpd become our children.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Lighttpd server;
    ASSERT_EQ(start_lighttpd(dir, camera, server), "");

    // Client c's request i: "panby=c&tiltby=i" -> one datagram "c,i". While
    // lighttpd restarts the port is 0 and no request starts: should the old
    // port have gone to another process, a request must not reach it.
    std::atomic<int> port{server.port};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::set<std::string> answered, sent;
    std::map<std::string, int> wrong; // answer shown -> count
    int unanswered = 0;
    auto client = [&](int c) {
        for (int i = 0; i < kRequestsPerClient && !stop;) {
            int now = port;
            if (now == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const int n = i++;
            std::string id = std::to_string(c) + "," + std::to_string(n);
            {
                std::lock_guard<std::mutex> hold(lock);
                sent.insert(id);
            }
            HttpAnswer a = http_get(now, "/ptz?panby=" + std::to_string(c) + "&tiltby=" + std::to_string(n),
                                    deadline_for("an answer during the restarts", std::chrono::seconds(10)));
            std::lock_guard<std::mutex> hold(lock);
            if (!a.answered) {
                ++unanswered;
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // server down: do not spin
            } else if (a.status == 200 && a.body == "OK\r\n") {
                answered.insert(id);
            } else {
                ++wrong[std::to_string(a.status) + " " + a.body];
            }
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back(client, c);

    // Waits for `more` answers OK; stops short when lighttpd ends by itself
    // or they do not come in time.
    auto answers = [&](size_t more) -> std::string {
        auto count = [&] {
            std::lock_guard<std::mutex> hold(lock);
            return answered.size();
        };
        const size_t target = count() + more;
        const Deadline deadline = deadline_for(std::to_string(more) + " answers OK", kRunTimeout);
        for (size_t last = count(); last < target; last = count()) {
            int status = 0;
            if (waitpid(server.process.pid, &status, WNOHANG) == server.process.pid)
                return "lighttpd or its keeper ended by itself: " + how_it_ended(status) + "\n" + lighttpd_log(server);
            if (deadline.passed())
                return deadline.missed() + " (" + std::to_string(last + more - target) + " came)";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    };

    // Stopped at the first restart that fails; the clients are joined first.
    std::string problem = answers(kAnswersBetweenRestarts);
    for (int r = 0; r < kRestarts && problem.empty(); ++r) {
        port = 0;
        if (!stop_lighttpd(server))
            problem = "lighttpd ignored SIGTERM";
        else
            problem = start_lighttpd(dir, camera, server, server.port);
        port = server.port;
        if (problem.empty())
            problem = answers(kAnswersBetweenRestarts);
    }
    stop = true;
    for (std::thread& t : clients)
        t.join();
    ASSERT_EQ(problem, "");
    stop_lighttpd(server);

    std::map<std::string, int> runs;
    for (const std::string& d : fake_camera_take(camera)) {
        const std::string prefix = relative_move("");
        ASSERT_EQ(d.compare(0, prefix.size(), prefix), 0) << "unexpected datagram " << shown({d});
        ++runs[d.substr(prefix.size())];
    }
    int ran_unanswered = 0;
    for (const auto& [id, count] : runs) {
        EXPECT_EQ(count, 1) << id << " ran " << count << " times";
        EXPECT_TRUE(sent.count(id)) << id << " ran but was never sent";
        ran_unanswered += answered.count(id) == 0;
    }
    for (const std::string& id : answered)
        EXPECT_EQ(runs.count(id), 1u) << id << " was answered OK but never ran";
    for (const auto& [shown_answer, count] : wrong)
        ADD_FAILURE() << count << " answered: " << shown_answer;
    printf("restart under load: %zu sent, %zu answered OK, %d without answer (%d of them ran), %d lighttpd restarts\n",
           sent.size(), answered.size(), unanswered, ran_unanswered, kRestarts);
}

} // namespace
