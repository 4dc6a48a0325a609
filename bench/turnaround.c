/* A tiny device and a minimal host on a pseudo-terminal (see turnaround.h). */

#define _GNU_SOURCE
#include "turnaround.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Both ends of the line use these sizes. A block frame is 2 marker bytes, 2 index bytes, 1024 data
   bytes and 1 sum byte, 1029 in all. The device stops noting turnarounds once capacity, 65536
   entries, is reached. */
enum {
    command_length = 18,   /* "PVT" c1 c2 ..., the last byte the plain sum */
    block_length = 1029,   /* FE EF index(2) 1024 bytes sum */
    payload = 1024,
    capacity = 1 << 16,
};

/* The lock guards count, generation and the entries of turnarounds, which the serving thread and
   the callers share. The other fields are set before the thread starts and stay unchanged until it
   has been joined, so they are read without it. */
struct tiny_device {
    int master;
    int slave;        /* kept open, so the master never sees a hang-up between hosts */
    int wake[2];
    char path[64];
    pthread_t thread;
    pthread_mutex_t lock;
    int64_t *turnarounds;
    size_t count;
    unsigned generation;  /* a reset starts a new one: no turnaround spans two hosts */
};

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static unsigned char plain_sum(const unsigned char *bytes, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return (unsigned char)sum;
}

/* Returns 0 only when all n bytes are written, picking up after short writes. A full non-blocking
   descriptor, such as the host's, is waited on for up to a second at a time and tried again. An
   interrupted write is repeated at once, and other failures give -1. */
static int write_all(int fd, const unsigned char *bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, bytes + done, n - done);
        if (w > 0) {
            done += (size_t)w;
        } else if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else if (!(w < 0 && errno == EINTR)) {
            return -1;
        }
    }
    return 0;
}

/* The device's thread: collects bytes from the master side, cuts them into frames, answers each
   one and notes the time between a block reply and the next block. It ends on a byte in the wake
   pipe, or on a failed poll, read or write. */
static void *serve(void *arg)
{
    struct tiny_device *d = arg;
    unsigned char in[8192];
    size_t have = 0;
    int64_t reply_written = -1;  /* the last block reply, -1 after anything else */
    unsigned reply_generation = 0;
    for (;;) {
        struct pollfd p[2] = {{d->master, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        /* The wake pipe is looked at before the master, so a stop takes effect even while a host
           is still sending. */
        if (p[1].revents)
            break;
        /* The inner loop leaves less than one frame behind, at most 1028 bytes, so there is room
           in the buffer and the read size is never zero. */
        const ssize_t r = read(d->master, in + have, sizeof in - have);
        /* The time is taken straight after the read, so that parsing and locking do not count
           towards the host's turnaround. */
        const int64_t read_at = now_ns();
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            break;
        }
        have += (size_t)r;
        /* One read may bring part of a frame or several frames. The first byte gives the expected
           length, and an incomplete frame stays at the front of the buffer until more bytes
           arrive. */
        for (;;) {
            size_t need;
            if (have >= 1 && in[0] == 0xFE)
                need = block_length;
            else if (have >= 1 && in[0] == 'P')
                need = command_length;
            else if (have >= 1) {
                memmove(in, in + 1, --have);  /* not the start of a frame */
                continue;
            } else {
                break;
            }
            if (have < need)
                break;
            unsigned char reply[command_length] = {0};
            if (need == block_length) {
                /* Only a block that follows a block reply is measured. A command in between resets
                   reply_written to -1, so a command and then 5 blocks give 4 turnarounds. */
                if (reply_written >= 0) {
                    pthread_mutex_lock(&d->lock);
                    if (d->count < capacity && reply_generation == d->generation)
                        d->turnarounds[d->count++] = read_at - reply_written;
                    pthread_mutex_unlock(&d->lock);
                }
                memcpy(reply, in, 4);  /* FE EF and the index; status 0 */
            } else {
                memcpy(reply, in, 5);  /* "PVT" c1 c2; status 0, no restart */
            }
            reply[command_length - 1] = plain_sum(reply, command_length - 1);
            /* The generation is taken before the reply goes out. Once the host has the reply it
               may finish and the caller may reset; read after the write, the new generation could
               be picked up and the gap between two hosts counted as a turnaround. */
            pthread_mutex_lock(&d->lock);
            reply_generation = d->generation;
            pthread_mutex_unlock(&d->lock);
            if (write_all(d->master, reply, command_length) != 0)
                return NULL;
            reply_written = need == block_length ? now_ns() : -1;
            memmove(in, in + need, have - need);
            have -= need;
        }
    }
    return NULL;
}

/* Raw mode turns off echo, line buffering and newline translation, which would otherwise alter or
   hold back the binary frames. Returns 0, or -1 on failure. */
static int make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t);
}

struct tiny_device *tiny_device_start(void)
{
    struct tiny_device *d = calloc(1, sizeof *d);
    if (!d)
        return NULL;
    d->turnarounds = calloc(capacity, sizeof *d->turnarounds);
    d->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (!d->turnarounds || d->master < 0 || grantpt(d->master) != 0 || unlockpt(d->master) != 0
        || ptsname_r(d->master, d->path, sizeof d->path) != 0)
        goto fail;
    d->slave = open(d->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    /* The slave is made raw before a host gets the path, so no frame meets the terminal's default
       line handling. */
    if (d->slave < 0 || make_raw(d->slave) != 0 || pipe2(d->wake, O_CLOEXEC) != 0)
        goto fail;
    pthread_mutex_init(&d->lock, NULL);
    if (pthread_create(&d->thread, NULL, serve, d) != 0)
        goto fail;
    return d;
fail:
    perror("tiny device");
    free(d->turnarounds);
    free(d);
    return NULL;
}

const char *tiny_device_path(const struct tiny_device *d)
{
    return d->path;
}

void tiny_device_reset(struct tiny_device *d)
{
    pthread_mutex_lock(&d->lock);
    d->count = 0;
    ++d->generation;
    pthread_mutex_unlock(&d->lock);
}

/* Copies the smaller of count and max, oldest first, and returns that number. The lock keeps the
   thread from adding entries meanwhile; the cast is needed because locking changes the mutex
   inside a const device. */
size_t tiny_device_turnarounds(const struct tiny_device *d, int64_t *out, size_t max)
{
    pthread_mutex_lock((pthread_mutex_t *)&d->lock);
    const size_t n = d->count < max ? d->count : max;
    memcpy(out, d->turnarounds, n * sizeof *out);
    pthread_mutex_unlock((pthread_mutex_t *)&d->lock);
    return n;
}

/* The byte wakes the thread from its endless poll. The join has to come before the closes and
   frees, since the thread uses the descriptors, the lock and the array until it returns. The
   device pointer is invalid afterwards. */
void tiny_device_stop(struct tiny_device *d)
{
    const char byte = 1;
    if (write(d->wake[1], &byte, 1) != 1)
        perror("tiny device stop");
    pthread_join(d->thread, NULL);
    close(d->wake[0]);
    close(d->wake[1]);
    close(d->slave);
    close(d->master);
    pthread_mutex_destroy(&d->lock);
    free(d->turnarounds);
    free(d);
}

int minimal_host_run(const char *path, int blocks)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || make_raw(fd) != 0) {
        perror(path);
        return -1;
    }
    /* The image is in memory before the first block, as a minimal flasher would have it. */
    unsigned char *image = malloc((size_t)blocks * payload);
    if (!image) {
        close(fd);
        return -1;
    }
    /* A fixed pattern that starts 7, 138, 13 and runs through all 256 byte values before it
       repeats. */
    for (size_t i = 0; i < (size_t)blocks * payload; ++i)
        image[i] = (unsigned char)(i * 131 + 7);
    unsigned char frame[block_length];
    unsigned char reply[command_length];
    int status = 0;
    for (int index = 0; index < blocks && status == 0; ++index) {
        frame[0] = 0xFE;
        frame[1] = 0xEF;
        /* The index takes 15 bits, high byte first, and the top bit marks the last block. With 300
           blocks the last index is 299, 0x12B, which is sent as 0x81 0x2B. */
        frame[2] = (unsigned char)(((index >> 8) & 0x7F) | (index == blocks - 1 ? 0x80 : 0));
        frame[3] = (unsigned char)index;
        memcpy(frame + 4, image + (size_t)index * payload, payload);
        frame[block_length - 1] = plain_sum(frame, block_length - 1);
        if (write_all(fd, frame, block_length) != 0) {
            status = -1;
            break;
        }
        size_t got = 0;
        /* The reply may arrive in pieces, so reading goes on until 18 bytes are in. Five seconds
           without data, or an end of file, fails the run. */
        while (got < command_length) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                status = -1;
                break;
            }
            const ssize_t r = read(fd, reply + got, command_length - got);
            if (r > 0)
                got += (size_t)r;
            else if (!(r < 0 && (errno == EAGAIN || errno == EINTR)))
                status = -1;
            if (status != 0)
                break;
        }
        /* The device copies the first four bytes of the frame into its reply, so the index must
           come back unchanged, the last-block bit included. */
        if (status == 0 && (reply[2] != frame[2] || reply[3] != frame[3]))
            status = -1;  /* not the reply to this block */
    }
    free(image);
    close(fd);
    return status;
}
