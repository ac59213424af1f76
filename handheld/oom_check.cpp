// The out-of-memory refusals on the handheld's build, without GoogleTest:
// the scanner's tables are refused through std::bad_alloc, so this shows
// that exceptions are thrown and caught on that build as on a desktop's.
// operator new is the out-of-memory suite's (tests/failing_new.cpp). Then
// every allocation of a scan fails in turn through dietlibc's malloc, its
// scandir's own included.
// Usage: cartpick_oom_check FOLDER   (a folder to lay a small tree in)
#include "app/state.h"
#include "browse/scanner.h"

#include "../tests/failing_new.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The link sends every call of malloc, realloc and calloc here (--wrap),
// dietlibc's scandir's among them. Each counts the call and fails the one
// it is told to, as a full memory would; the rest go on to the allocator.
extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *block, size_t size);
void *__real_calloc(size_t count, size_t size);
}

namespace {

int mallocs_seen = 0;
int malloc_failing = -1;  // the call that fails, counted from 0; -1 none

bool malloc_fails()
{
    if (mallocs_seen++ != malloc_failing)
        return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {
void *__wrap_malloc(size_t size)
{
    return malloc_fails() ? nullptr : __real_malloc(size);
}

void *__wrap_realloc(void *block, size_t size)
{
    return malloc_fails() ? nullptr : __real_realloc(block, size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    return malloc_fails() ? nullptr : __real_calloc(count, size);
}
}

namespace {

int failures = 0;

// More entries than scandir's first array holds, so that it grows.
constexpr int kManyEntries = 100;

void expect(bool holds, const char *what, const char *table)
{
    if (!holds) {
        fprintf(stderr, "oom check: %s (%s table refused)\n", what, table);
        failures++;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || chdir(argv[1]) != 0)
        return 2;
    mkdir("t", 0755);
    mkdir("t/Games", 0755);
    close(open("t/racer.sms", O_CREAT | O_WRONLY, 0644));
    memcpy(path.data(), "./t/", 5);
    if (!rescan() || cfdir != 3 || cfsms != 1) {
        fprintf(stderr, "oom check: the tree does not scan as 3 folders and a ROM\n");
        return 1;
    }
    // The scan's three tables in turn: the folders', the ROMs', the combined list.
    const char *const tables[] = {"folders", "ROMs", "combined list"};
    for (int allowed = 0; allowed < 3; allowed++) {
        struct dirent **listing = namelist;
        const std::vector<int32_t> shown = filelist;
        fail_allocation_after(allowed);
        const bool scanned = rescan();
        fail_allocation_after(-1);
        expect(!scanned, "the scan was not refused", tables[allowed]);
        expect(namelist == listing, "the listing changed", tables[allowed]);
        expect(filelist == shown && cfdir == 3 && cfsms == 1, "the tables changed", tables[allowed]);
        fprintf(stderr, "refused with no memory for the %s table; nothing changed\n", tables[allowed]);
    }
    // Every allocation a scan makes, failed in turn: the listing's array,
    // each entry's copy, the sort's buffer, the tables. Each failure either
    // refuses the scan and changes nothing, or (the sort's buffer, whose
    // want the sort makes up for) lists the folder whole.
    mkdir("m", 0755);
    for (int i = 0; i < kManyEntries; i++)
        close(open(("m/r" + std::to_string(1000 + i) + ".gg").c_str(), O_CREAT | O_WRONLY, 0644));
    memcpy(path.data(), "./m/", 5);
    mallocs_seen = 0;
    const bool whole = rescan();
    const int allocations = mallocs_seen;
    if (!whole || cfdir != 2 || cfsms != kManyEntries) {
        fprintf(stderr, "oom check: the folder of %d ROMs does not scan whole\n", kManyEntries);
        return 1;
    }
    int refused = 0;
    for (int failing = 0; failing < allocations; failing++) {
        struct dirent **listing = namelist;
        const std::vector<int32_t> shown = filelist;
        mallocs_seen = 0;
        malloc_failing = failing;
        const bool scanned = rescan();
        malloc_failing = -1;
        const bool kept = namelist == listing && filelist == shown;
        const bool listed = cfdir == 2 && cfsms == kManyEntries && cnamelist == kManyEntries + 2;
        if (scanned ? !listed : !(kept && listed)) {
            fprintf(stderr, "oom check: with allocation %d of %d failing, the list changed\n", failing, allocations);
            failures++;
        }
        refused += scanned ? 0 : 1;
    }
    if (refused <= kManyEntries) {
        fprintf(stderr, "oom check: only %d of a scan's %d allocations were refused\n", refused, allocations);
        failures++;
    }
    fprintf(stderr, "refused %d of a scan's %d allocations in turn; nothing changed\n", refused, allocations);
    // At start-up the same refusal shows as a failed read.
    fail_allocation_after(0);
    get_file_list();
    fail_allocation_after(-1);
    expect(cfdir == 0 && cfsms == 0, "start-up did not show an empty list", "folders");
    return failures == 0 ? 0 : 1;
}
