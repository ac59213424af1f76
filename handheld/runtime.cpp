// What the handheld's static C++ program needs beyond dietlibc, libgcc and
// libsupc++: dietlibc is a C library, and libstdc++ itself is not linked
// (Debian builds it for newlib only), so the few pieces of it that
// cartpick's templates call are here.
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Destructors of static objects, registered by __cxa_atexit, run at exit in
// the reverse of their order. dietlibc's atexit holds a few functions only,
// so one of them runs this table.
struct Ending {
    void (*function)(void *);
    void *argument;
};
constexpr int kEndings = 64;
Ending endings[kEndings];
int ending_count = 0;

void run_endings()
{
    while (ending_count > 0) {
        ending_count--;
        endings[ending_count].function(endings[ending_count].argument);
    }
}

void say(const char *text, size_t length)
{
    ssize_t written = write(2, text, length);
    static_cast<void>(written);
}

[[noreturn]] void logic_error(const char *what)
{
    // A logic error of the program (a length or an index out of range)
    // ends it, as a build without exceptions would.
    say("cartpick: ", 10);
    say(what, __builtin_strlen(what));
    say("\n", 1);
    abort();
}

}  // namespace

extern "C" {

void *__dso_handle = &__dso_handle;

int __cxa_atexit(void (*function)(void *), void *argument, void * /*dso*/)
{
    if (ending_count == kEndings)
        return -1;
    if (ending_count == 0 && atexit(run_endings) != 0)
        return -1;
    endings[ending_count++] = {function, argument};
    return 0;
}

// dietlibc's start code calls main directly, without running the static
// constructors; the linker's --wrap=main sends that call here first.
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
int __real_main(int argc, char **argv, char **envp);

int __wrap_main(int argc, char **argv, char **envp)
{
    for (void (**f)(void) = __preinit_array_start; f != __preinit_array_end; f++)
        (*f)();
    for (void (**f)(void) = __init_array_start; f != __init_array_end; f++)
        (*f)();
    return __real_main(argc, argv, envp);
}

}  // extern "C"

namespace __gnu_cxx {

// libsupc++'s own handler prints through newlib's stdio; this one writes
// to the standard error directly.
void __verbose_terminate_handler()
{
    logic_error("terminate called");
}

}  // namespace __gnu_cxx

namespace std {

void __throw_bad_alloc()
{
    throw bad_alloc();
}

void __throw_bad_array_new_length()
{
    throw bad_array_new_length();
}

void __throw_length_error(const char *what)
{
    logic_error(what);
}

void __throw_logic_error(const char *what)
{
    logic_error(what);
}

void __throw_out_of_range(const char *what)
{
    logic_error(what);
}

void __throw_out_of_range_fmt(const char *what, ...)
{
    logic_error(what);
}

void __throw_invalid_argument(const char *what)
{
    logic_error(what);
}

// libstdc++'s headers leave std::string's members to the library's own
// instantiation, which is not linked: it is made here.
template class basic_string<char>;

}  // namespace std
