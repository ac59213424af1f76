// An operator new that can be told to fail, for the out-of-memory suite.
#pragma once

// Lets `allowed` more allocations through operator new, then throws
// std::bad_alloc from one, then fails none; -1 fails none from now on.
void fail_allocation_after(int allowed);

// Allocations still to be let through before the failure, or -1.
int allocations_before_failure();
