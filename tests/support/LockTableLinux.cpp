// kestrune-bench compiles the lock table by this path; the code is the
// stand-ins' own (standin/LockTableLinux.cpp).
#include "../../standin/LockTableLinux.cpp"
