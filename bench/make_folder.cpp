// Makes a folder for the drivers: `make_folder DIR N` fills DIR with N
// entries as the scan benchmark does and puts the artwork and font in it.
#include "support.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIR ENTRIES\n", argv[0]);
        return 2;
    }
    fill_folder(argv[1], atoi(argv[2]));
    install_assets(argv[1]);
    return 0;
}
