// Makes a folder for the drivers and the programs counted whole:
// `make_folder DIR N` fills DIR with N entries as the scan benchmark does,
// `make_folder DIR N BYTES` with N entries whose names are all BYTES long
// (fill_even_folder), `make_folder DIR frame BYTES` with the frame's 3
// folders and 5 ROMs of BYTES-long names (fill_frame_folder); and puts the
// artwork and font in it.
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s DIR ENTRIES [NAME_BYTES] | DIR frame NAME_BYTES\n", argv[0]);
        return 2;
    }
    if (argc == 4 && strcmp(argv[2], "frame") == 0)
        fill_frame_folder(argv[1], atoi(argv[3]));
    else if (argc == 4)
        fill_even_folder(argv[1], atoi(argv[2]), atoi(argv[3]));
    else
        fill_folder(argv[1], atoi(argv[2]));
    install_assets(argv[1]);
    return 0;
}
