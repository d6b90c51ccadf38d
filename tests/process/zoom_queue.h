// The zoom command queue as the camera's lens process sees it. The test
// program runs in an IPC namespace of its own (enter_ipc_namespace), so
// "/3a_queue" here belongs to this test process and the handlers it starts.
#pragma once

#include "deadline_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/zoom_queue.h"

constexpr const char* kZoomQueue = ZOOM_QUEUE_NAME;

struct QueueMessage {
    std::string bytes;
    unsigned priority = 0;
};

// Every message waiting on the queue, oldest first; none when it does not exist.
std::vector<QueueMessage> zoom_queue_take();

// The oldest message, waiting for one until `deadline`; nullopt when none came.
std::optional<QueueMessage> zoom_queue_take_one(const Deadline& deadline);

// Messages waiting on the queue right now; -1 when it does not exist.
long zoom_queue_count();

// The queue's permission bits, as the mqueue file system shows them in a
// private mount namespace (mounted on the empty directory `mount_point`);
// nullopt when the queue does not exist or cannot be looked at.
std::optional<unsigned> zoom_queue_mode(const std::string& mount_point);

// The queue's capacity and message size; false when it does not exist.
bool zoom_queue_attributes(long& max_messages, long& message_size);

void zoom_queue_remove();

// Makes the queue as the camera's zoom process does (100 messages of 12
// bytes, mode 0770); false when it cannot.
bool zoom_queue_create();

// Makes the queue as another account would (uid and gid, the permission
// bits `mode`), from a child process; false when it cannot.
bool zoom_queue_create_as(uid_t uid, gid_t gid, mode_t mode);

// The queue's owner; nullopt when it does not exist.
std::optional<uid_t> zoom_queue_owner();

// Whether "/3a_queue" exists in the IPC namespace of process `pid`;
// nullopt when that namespace cannot be entered.
std::optional<bool> zoom_queue_exists_in_namespace_of(pid_t pid);

// The 12 bytes the handler sends for zoom level `level`.
std::string zoom_message(int32_t level);

// The level a message carries (bytes 4 to 7, little-endian).
int32_t zoom_level_of(const std::string& message);
