// A process without pidfds, for the fallbacks of old kernels and valgrind.
#pragma once

namespace test_support {

// From here on pidfd_open fails with ENOSYS in this process and its
// children, as on Linux before 5.3 and under valgrind. False when the
// filter cannot be installed.
bool forbid_pidfds();

} // namespace test_support
