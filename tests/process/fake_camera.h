// The camera side of the handler, as the tests play it: a private
// camera-information record in shared memory and a configuration socket whose
// datagrams are collected. The one fake camera: the tests in other languages
// drive it as the program fake-camera (fake_camera_command.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeCamera {
    std::string shm_name;    // private record name; the object exists once a record is set
    std::string conf_socket; // path of the bound datagram socket
    int conf_fd = -1;
    int control_pipe[2] = {-1, -1}; // wakes the reader: 's' to stop, anything else to look again
    std::atomic<bool> paused{false};
    void* record = nullptr;
    std::thread reader; // drains the socket while handlers run: it holds only a few datagrams
    std::mutex lock;
    std::vector<std::string> datagrams; // received so far, in order
};

// Binds the configuration socket at `socket_path` and starts collecting.
bool fake_camera_start(FakeCamera& cam, const std::string& socket_path);

// Creates the record on first use and writes the three counts, laid out as
// platform/camera_info.h defines the record.
bool fake_camera_set_record(FakeCamera& cam, int32_t pan_pos, int32_t tilt_pos, int32_t zoom_pos);

// Removes the record, as the camera's processes do when they stop; the next
// fake_camera_set_record makes a new one under the same name, as they do
// when they start again.
void fake_camera_remove_record(FakeCamera& cam);

// The datagrams received since the last call. Everything a handler sent before
// it finished answering is included.
std::vector<std::string> fake_camera_take(FakeCamera& cam);

// A configuration service too slow to read: once paused, nothing is taken
// off the socket, so its buffer fills and a sender has to wait. Resuming
// takes everything queued since.
void fake_camera_pause(FakeCamera& cam);
void fake_camera_resume(FakeCamera& cam);

// Stops the reader, closes and removes the socket and the record.
void fake_camera_stop(FakeCamera& cam);

// The handler's environment settings that point at this camera.
std::vector<std::string> fake_camera_env(const FakeCamera& cam);

