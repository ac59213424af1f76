// Fuzzes the ROM-name rule against a second, independent statement of it:
// more than four bytes, then ".sms", ".zip" or ".gg" with the letters in
// either case and the dot a real dot.
#include "browse/scanner.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool tail_is(const std::string &name, const char *extension)
{
    const std::string ext = extension;
    if (name.size() < ext.size())
        return false;
    const std::string tail = name.substr(name.size() - ext.size());
    if (tail[0] != '.')
        return false;
    for (size_t i = 1; i < ext.size(); i++)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i])
            return false;
    return true;
}

bool rule(const std::string &name)
{
    return name.size() > 4 && (tail_is(name, ".sms") || tail_is(name, ".zip") || tail_is(name, ".gg"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The scanner hands it d_name, which ends at its first NUL.
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, name.find('\0'));
    const bool got = is_rom_name(name.c_str());
    if (got != rule(name)) {
        fprintf(stderr, "is_rom_name says %d for a %zu-byte name, the rule says %d\n", got, name.size(),
                !got);
        abort();
    }
    return 0;
}
