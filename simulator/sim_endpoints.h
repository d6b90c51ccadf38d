// The simulator's side of the camera's IPC: the camera-information record,
// the configuration socket and the zoom queue.
#pragma once

#include "sim_state.h"

#include "platform/zoom_queue.h"

#include <cstddef>
#include <mqueue.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The longest configuration datagram taken; a longer one is logged and dropped.
constexpr size_t kDatagramMax = 1024;

// Who may use what the simulator creates: with a group, the owner and that
// group (record 0640, socket and queue 0660); otherwise the owner alone.
struct Access {
    bool hasGroup;
    gid_t gid;
};

struct Endpoints {
    std::string recordName;
    std::string socketPath;
    std::vector<std::string> createdDirs; // socket directories made here, outermost first
    int recordFd = -1;
    unsigned char *record = nullptr;
    int socketFd = -1;
    mqd_t queue = static_cast<mqd_t>(-1);
    std::string queueNote; // what was done about a queue found in place, for the log
};

// Each returns an empty string on success, otherwise what went wrong.
//
// The record is made fresh (a stale one of the same name is removed) and
// starts at pan 0, tilt 0, zoom 0.
std::string open_record(Endpoints &ep, const Access &access);
// Makes the socket's missing directories and removes a stale socket; a live
// one (another simulator) is refused. Comes first, before anything is replaced.
std::string claim_conf_socket(Endpoints &ep, const Access &access);
// Binds the socket; comes last, so that once it answers everything is ready.
std::string bind_conf_socket(Endpoints &ep, const Access &access);
// An existing queue is opened as it is when root, this account or an
// account of the group made it; one that another account made is removed
// and made anew (ep.queueNote says so). A failure leaves ep.queue at -1.
std::string open_zoom_queue(Endpoints &ep, const Access &access);

void write_record(Endpoints &ep, const RecordValues &values);

// Removes the socket, its directories made here and the record; closes the
// queue but leaves it in place, as the camera does.
void close_endpoints(Endpoints &ep);
