#include "lighttpd_server.h"

#include "http_client.h"

#include <cstdlib>
#include <fstream>
#include <thread>

std::string write_lighttpd_config(const std::string& dir, int port, const FakeCamera& camera)
{
    std::string conf = dir + "/lighttpd.conf";
    std::ofstream out(conf);
    out << "server.document-root = \"" << dir << "\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port << "\n"
        << "server.errorlog = \"" << dir << "/error.log\"\n"
        << "server.max-connections = 256\n"
        << "server.modules = ( \"mod_fastcgi\" )\n"
        << "fastcgi.server = ( \"/ptz\" => ( (\n"
        << "  \"socket\" => \"" << dir << "/handler.sock\",\n"
        << "  \"bin-path\" => \"" << handler_command().back() << "\",\n"
        << "  \"bin-environment\" => ( \"CAMERA_INFO_SHM\" => \"" << camera.shm_name
        << "\", \"CAMERA_CONF_SOCKET\" => \"" << camera.conf_socket << "\" ),\n"
        << "  \"max-procs\" => 1,\n"
        << "  \"check-local\" => \"disable\"\n"
        << ") ) )\n";
    return out.good() ? conf : "";
}

bool start_lighttpd(const std::string& conf, int port, Child& server)
{
    SpawnSpec launch;
    launch.argv = {"lighttpd", "-D", "-f", conf};
    const char* p = getenv("PATH");
    launch.env = {std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin")};
    launch.own_process_group = true;
    if (!spawn(launch, server))
        return false;
    close_fd(server.in);
    close_fd(server.out);
    close_fd(server.err);
    Deadline ready = deadline_after(std::chrono::seconds(10));
    while (!accepts_connections(port) && Clock::now() < ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepts_connections(port);
}
