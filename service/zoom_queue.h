// The zoom command queue "/3a_queue": opened at start-up, held for the life
// of the process, closed at exit, never removed and never read here.
#pragma once

#include <mqueue.h>

#include "service/zoom_command.h"

extern mqd_t g_mq_fd;

// Opens or creates the queue. On failure writes the one start-up line
// "In mq_open(): <reason>" to standard error and returns (mqd_t)-1, after
// which every send fails quietly.
mqd_t OpenZoomQueue(void);

// Blocks while the queue is full, signals or not; the result is not examined.
void SendZoomMessage(const LensZoomMsg &msg);

void CloseZoomQueue(void);
