/* The scan's own floor (job_floor.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the picker's scan trace of `folder` (ending in "/") on file
 * descriptor 1; 0 when done, 1 when the folder cannot be read. */
int job_floor_scan(const char *folder);

#ifdef __cplusplus
}
#endif
