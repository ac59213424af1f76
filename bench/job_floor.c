/* The scan's own floor: only what its output needs, in plain C, with no
 * library doing any of it. It reads the folder with getdents64 into one
 * buffer, sorts the names in byte order, takes each entry's kind from the
 * listing (asking fstatat of the open folder only for an unknown kind or a
 * link, and once whether the folder can be searched), applies the ROM test, and writes exactly the picker's trace,
 * formatted by hand into a 64 KB buffer that goes out with write. Counted
 * as a whole program (job_floor_main.c) it is the least a scan can cost:
 * the picker's scan against it is what scandir, alphasort, stdio and the
 * picker's own code add. The timed scan benchmark calls it in process. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* syscall() */
#endif
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "job_floor.h"

enum { kTraceBytes = 64 * 1024, kReadBytes = 64 * 1024 };

/* What getdents64 writes for each entry. */
struct entry64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

static char trace[kTraceBytes];
static char *end = trace;

static void flush(void)
{
    const char *from = trace;
    while (from < end) {
        const ssize_t wrote = write(1, from, (size_t)(end - from));
        if (wrote <= 0)
            break;
        from += wrote;
    }
    end = trace;
}

/* Room for `length` more bytes, which is never more than the buffer: an
 * entry's lines are at most two paths and two names of the system's limits
 * and their numbers. */
static void room(size_t length)
{
    if ((size_t)(trace + kTraceBytes - end) < length)
        flush();
}

/* Short pieces are copied in line: a call costs more than their bytes. */
static void put(const char *text, size_t length)
{
    if (length > 16) {
        memcpy(end, text, length);
        end += length;
        return;
    }
    for (size_t k = 0; k < length; k++)
        end[k] = text[k];
    end += length;
}

static void number(uint32_t value)
{
    size_t digits = 1;
    for (uint32_t rest = value; rest >= 10; rest /= 10)
        digits++;
    end += digits;
    char *at = end;
    do {
        *--at = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
}

static void line(uint32_t value)
{
    room(16);
    number(value);
    put("\n", 1);
}

static int is_rom(const char *name, size_t length)
{
    if (length <= 4)
        return 0;
    const unsigned char *tail = (const unsigned char *)name + length - 4;
    if (tail[1] == '.')
        return (tail[2] | 0x20) == 'g' && (tail[3] | 0x20) == 'g';
    return tail[0] == '.' && (((tail[1] | 0x20) == 's' && (tail[2] | 0x20) == 'm' && (tail[3] | 0x20) == 's') ||
                              ((tail[1] | 0x20) == 'z' && (tail[2] | 0x20) == 'i' && (tail[3] | 0x20) == 'p'));
}

/* Bottom-up merge sort of the names in byte order, as alphasort orders them
 * in the POSIX locale; stable, as equal names never occur in a folder. */
static char **sorted(char **names, char **spare, size_t count)
{
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t low = 0; low < count; low += 2 * width) {
            const size_t middle = low + width < count ? low + width : count;
            const size_t high = low + 2 * width < count ? low + 2 * width : count;
            size_t a = low, b = middle, out = low;
            while (a < middle && b < high)
                spare[out++] = strcmp(names[a], names[b]) <= 0 ? names[a++] : names[b++];
            while (a < middle)
                spare[out++] = names[a++];
            while (b < high)
                spare[out++] = names[b++];
        }
        char **swap = names;
        names = spare;
        spare = swap;
    }
    return names;
}

static void combined_line(uint32_t position, uint32_t index, const char *name)
{
    const size_t length = strlen(name);
    room(length + 40);
    number(position);
    put(" ", 1);
    number(index);
    put(" ", 1);
    number(index);
    put(" ", 1);
    put(name, length);
    put("\n", 1);
}

int job_floor_scan(const char *folder)
{
    const size_t folder_length = strlen(folder);
    end = trace; /* whatever a failed scan before left */
    line(0);
    line(1);
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    size_t size = kReadBytes;
    size_t used = 0;
    char *read_into = malloc(size);
    for (;;) {
        if (read_into == NULL)
            return 1;
        const long got = syscall(SYS_getdents64, fd, read_into + used, size - used);
        if (got < 0)
            return 1;
        if (got == 0)
            break;
        used += (size_t)got;
        if (size - used < kReadBytes) {
            size *= 2;
            read_into = realloc(read_into, size);
        }
    }
    size_t count = 0;
    for (size_t at = 0; at < used; at += ((struct entry64 *)(read_into + at))->reclen)
        count++;
    char **names = malloc(2 * count * sizeof *names + 1);
    int32_t *dirs = malloc(count * sizeof *dirs + 1);
    int32_t *roms = malloc(count * sizeof *roms + 1);
    if (names == NULL || dirs == NULL || roms == NULL)
        return 1;
    size_t k = 0;
    for (size_t at = 0; at < used; at += ((struct entry64 *)(read_into + at))->reclen)
        names[k++] = ((struct entry64 *)(read_into + at))->name;
    char **listing = sorted(names, names + count, count);
    line(2);
    line(3);

    struct stat folder_status;
    const int searchable = fstatat(fd, ".", &folder_status, 0) == 0;
    size_t dir_count = 0, rom_count = 0;
    for (uint32_t i = 0; i < count; i++) {
        const char *name = listing[i];
        const size_t length = strlen(name);
        const uint32_t step = 4 + 5 * i;
        room(2 * (folder_length + length) + 120);
        number(step);
        put("\n", 1);
        number(step + 1);
        put(" ", 1);
        number((uint32_t)length);
        put("\n", 1);
        if (is_rom(name, length))
            roms[rom_count++] = (int32_t)i;
        number(step + 2);
        put(" ", 1);
        put(folder, folder_length);
        put("\nk:", 3);
        number(step + 3);
        put(" ir:", 4);
        number(i);
        put(" :tempe:", 8);
        put(folder, folder_length);
        put(name, length);
        put(" n[ir]:", 7);
        put(name, length);
        put("\n", 1);
        /* The kind getdents64 wrote just before the name. */
        const unsigned char type = (unsigned char)name[-1];
        struct stat status;
        const int directory = type == DT_UNKNOWN || type == DT_LNK
                                  ? fstatat(fd, name, &status, 0) == 0 && S_ISDIR(status.st_mode)
                                  : type == DT_DIR && searchable;
        number(step + 4);
        put(" aa\n", 4);
        if (directory)
            dirs[dir_count++] = (int32_t)i;
    }
    close(fd);

    /* "." first, then the other folders and the ROMs in listing order. */
    uint32_t position = 0;
    size_t dot = dir_count;
    for (size_t j = 0; j < dir_count; j++)
        if (strcmp(listing[dirs[j]], ".") == 0) {
            dot = j;
            combined_line(position++, (uint32_t)dirs[j], ".");
            break;
        }
    for (size_t j = 0; j < dir_count; j++)
        if (j != dot)
            combined_line(position++, (uint32_t)dirs[j], listing[dirs[j]]);
    for (size_t m = 0; m < rom_count; m++)
        combined_line(position++, (uint32_t)roms[m], listing[roms[m]]);
    flush();
    free(roms);
    free(dirs);
    free(names);
    free(read_into);
    return 0;
}
