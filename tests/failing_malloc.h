// malloc, calloc and realloc that can be told to fail, for the
// out-of-memory suite.
#pragma once

// Lets `allowed` more calls to malloc, calloc or realloc through, then
// fails one (a null pointer and errno ENOMEM, as a full memory gives), then
// fails none; -1 fails none from now on.
void fail_malloc_after(int allowed);

// Calls still to be let through before the failure, or -1.
int mallocs_before_failure();
