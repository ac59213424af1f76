#include "app/state.h"

#include <cstring>

std::array<char, kPathBytes> path = {'.', '/'};
struct dirent **namelist = nullptr;
int32_t cnamelist = 0;
std::vector<int32_t> fdir;
int32_t cfdir = 0;
std::vector<int32_t> fsms;
int32_t cfsms = 0;
std::vector<int32_t> filelist;
std::array<char, kPathBytes> tempe = {};
int32_t seleccionado = 0;
int32_t offset = 0;
int32_t salir = 0;
int32_t exit_status = 0;
std::string chosen;
volatile sig_atomic_t stage = kRunning;
SDL_Surface *screen = nullptr;
std::array<SDL_Surface *, kImageCount> imagen = {};
TTF_Font *font = nullptr;
volatile sig_atomic_t caught_signal = 0;
sigset_t started_ignoring = {};
sigset_t started_blocking = {};
pthread_t frame_thread = {};
bool stdout_terminal = false;
bool stderr_terminal = false;
bool handheld_pad = false;
uint32_t held_moves = 0;

bool append_text(std::array<char, kPathBytes> &buffer, const char *text)
{
    const size_t used = strnlen(buffer.data(), buffer.size());
    const size_t extra = strlen(text);
    if (used >= buffer.size() || extra >= buffer.size() - used)
        return false;
    memcpy(buffer.data() + used, text, extra + 1);
    return true;
}
