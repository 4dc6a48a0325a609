#ifndef MORVEX_BENCH_TURNAROUND_H
#define MORVEX_BENCH_TURNAROUND_H
/* The floor of a block's turnaround on a pseudo-terminal: a tiny device and a minimal host
 * in plain C, with nothing between them but poll, read and write. The device answers an
 * FPGA load in 18-byte frames (the preparation command and every 1029-byte data block) at
 * once and notes, for each block, when its reply was written and when the next block
 * frame was complete. The same device serves the tool's engine, so that the two hosts are
 * timed by one clock on one kind of line. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tiny_device;

/* Opens a pseudo-terminal pair in raw mode and starts answering on the master side.
 * NULL on failure. */
struct tiny_device *tiny_device_start(void);
/* The path a host opens (/dev/pts/N). */
const char *tiny_device_path(const struct tiny_device *d);
/* Forgets the turnarounds noted so far. */
void tiny_device_reset(struct tiny_device *d);
/* Copies up to `max` turnarounds, in nanoseconds: from a block reply written to the next
 * block frame complete. Returns how many there are. */
size_t tiny_device_turnarounds(const struct tiny_device *d, int64_t *out, size_t max);
void tiny_device_stop(struct tiny_device *d);

/* A minimal host on `path`: raw mode, then `blocks` data block frames of 1029 bytes, each
 * written as soon as the reply to the one before is read. 0 on success. */
int minimal_host_run(const char *path, int blocks);

#ifdef __cplusplus
}
#endif

#endif
