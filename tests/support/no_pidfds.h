// A process without pidfds or clone3, for the fallbacks of old kernels,
// containers and valgrind.
#pragma once

namespace test_support {

// From here on pidfd_open fails with ENOSYS in this process and its
// children, as on Linux before 5.3 and under valgrind. False when the
// filter cannot be installed.
bool forbid_pidfds();

// From here on clone3 fails with ENOSYS, as on Linux before 5.3 and in
// containers whose seccomp profile refuses it.
bool forbid_clone3();

} // namespace test_support
