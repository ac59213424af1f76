/* Preloaded into the picker by test_surroundings.py: one more thread, as
 * the libraries under SDL may start, that blocks no signal the picker was
 * started with, so that the kernel may hand it a signal meant for the
 * process. It only waits. Test-only. */
#include <pthread.h>
#include <unistd.h>

static void *wait_for_ever(void *unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

__attribute__((constructor)) static void start_spare_thread(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, wait_for_ever, NULL) == 0)
        pthread_detach(thread);
}
