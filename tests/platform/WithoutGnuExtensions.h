// Forced in front of each portable source for the Linux-only check. With
// _GNU_SOURCE off, libstdc++ must not use the GNU-only pthread calls its build
// found in glibc; it falls back to the POSIX ones, as it does on other systems.
#if __has_include(<bits/c++config.h>)
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif
