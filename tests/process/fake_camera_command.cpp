// fake-camera: the tests' one fake camera (fake_camera.h) as a program, for
// the tests written in other languages (tests/deploy). It binds the
// configuration socket at SOCKET, makes the record (all counts 0), prints
// "record NAME" and then answers one line at a time on standard input:
//
//   set PAN TILT ZOOM   writes the three counts; answers "ok"
//   take                one line "datagram HEX" for each datagram received
//                       since the last take, in order, then "end"
//
// Anything else is a misuse: it says so on standard error and exits with
// status 2. End of input removes the socket and the record and exits 0.
#include "fake_camera.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int misuse(const std::string& why)
{
    std::cerr << "fake-camera: " << why << '\n';
    return 2;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return misuse("usage: fake-camera SOCKET");
    FakeCamera camera;
    if (!fake_camera_start(camera, argv[1]) || !fake_camera_set_record(camera, 0, 0, 0)) {
        fake_camera_stop(camera);
        return misuse(std::string("cannot bind ") + argv[1] + " or make the record");
    }
    std::cout << "record " << camera.shm_name << std::endl;
    int status = 0;
    for (std::string line; status == 0 && std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        int32_t pan = 0, tilt = 0, zoom = 0;
        if (command == "set" && words >> pan >> tilt >> zoom && (words >> std::ws).eof()) {
            status = fake_camera_set_record(camera, pan, tilt, zoom) ? 0 : misuse("cannot write the record");
            std::cout << "ok" << std::endl;
        } else if (line == "take") {
            for (const std::string& datagram : fake_camera_take(camera))
                std::cout << "datagram " << hex(datagram) << '\n';
            std::cout << "end" << std::endl;
        } else {
            status = misuse("not a command: '" + line + "'");
        }
    }
    fake_camera_stop(camera);
    return status;
}
