#pragma once

#include "tev_helper/memory_budget.hpp"

namespace tev_helper {

// A call into a C library that checks every malloc it makes and fails the
// call cleanly on a null (HDF5's reads): inside it malloc, calloc and
// realloc refuse a block that would take the running read's account past
// its budget, before it is made, and the refusal is kept for
// take_allocation_refusal. For a read the library sizes from the file and
// that no query tells beforehand (a variable-length string, read whole).
// Operator new is as in a LibraryCall. Sanitizer builds keep the
// sanitizer's allocator, which refuses nothing: there the read refuses
// after the call.
class RefusingLibraryCall : LibraryCall {
public:
    RefusingLibraryCall() noexcept;
    ~RefusingLibraryCall();
    RefusingLibraryCall(const RefusingLibraryCall&) = delete;
    RefusingLibraryCall& operator=(const RefusingLibraryCall&) = delete;
};

}  // namespace tev_helper
