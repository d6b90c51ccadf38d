/* The zoom command queue: the camera's zoom process reads it and carries out
 * each 12-byte message. It is Linux's own POSIX message queue, the same on
 * the camera and on a development machine, so zoom_queue.cpp serves both. */
#pragma once

#include <assert.h>
#include <mqueue.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOOM_QUEUE_NAME "/3a_queue"

enum {
    kZoomQueueDepth = 100, /* messages the queue holds before a send waits */
    kZoomQueueMode = 0770, /* permission bits when the queue is created */
    kZoomPriority = 10,    /* every message's priority */
    kZoomCommand = 0x95,   /* LensZoomMsg.cmd: zoom to a level */
    kZoomStepMax = 30,     /* the lens's last zoom step; step 0 is the widest */
};

typedef struct LensZoomMsg {
    uint8_t kind;  /* always 0 */
    uint8_t cmd;   /* kZoomCommand */
    /* two bytes of alignment gap, sent as zero */
    int32_t level; /* zoom level in whole zoom steps */
    int32_t extra; /* always 0 */
} LensZoomMsg;

/* The handle, for the life of the process; (mqd_t)-1 when the open failed.
 * Its name is kept on purpose: docs/glossary.md. */
extern mqd_t g_mq_fd;

/* Opens the queue, creating it when it does not exist (but not when the
 * process runs set-user- or set-group-ID), into g_mq_fd. Where it may create
 * the queue, an existing one that neither root nor the process's own account
 * made is refused (EPERM). Returns 0, or -1 with errno set; every later send
 * then fails. */
int OpenZoomQueue(void);

/* Sends one message, waiting a short while (at most a quarter of a second)
 * when the queue is full. Returns 0 once it is on the queue; otherwise -1
 * with errno: ETIMEDOUT (still full) or EINTR (a signal came) when trying
 * again may succeed, anything else when it never will. */
int SendZoomMessage(const LensZoomMsg *msg);

void CloseZoomQueue(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(LensZoomMsg) == 12, "12 bytes on the wire");
static_assert(offsetof(LensZoomMsg, cmd) == 1, "cmd at byte 1");
static_assert(offsetof(LensZoomMsg, level) == 4, "level at byte 4");
static_assert(offsetof(LensZoomMsg, extra) == 8, "extra at byte 8");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the message is little-endian");
