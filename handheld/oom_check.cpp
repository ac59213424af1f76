// The out-of-memory refusals on the handheld's build, without GoogleTest:
// the scanner's tables are refused through std::bad_alloc, so this shows
// that exceptions are thrown and caught on that build as on a desktop's.
// operator new is the out-of-memory suite's (tests/failing_new.cpp).
// Usage: cartpick_oom_check FOLDER   (a folder to lay a small tree in)
#include "app/state.h"
#include "browse/scanner.h"

#include "../tests/failing_new.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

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
    // At start-up the same refusal shows as a failed read.
    fail_allocation_after(0);
    get_file_list();
    fail_allocation_after(-1);
    expect(cfdir == 0 && cfsms == 0, "start-up did not show an empty list", "folders");
    return failures == 0 ? 0 : 1;
}
