// Linked into every test program: before main, a process that may not have realtime
// scheduling is set to do without module-rt, so that a test making a context of its own, with
// no private session, is not met by module-rt's errors and leaks either.

#include "session.hpp"

namespace
{
    const bool done = []
    {
        test_support::do_without_realtime_if_denied();
        return true;
    }();
} // namespace
