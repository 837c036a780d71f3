#include "RealtimeGuard.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUNE_SANITIZED 1
#endif
#endif

namespace
{
thread_local bool watching = false;
std::atomic<long> allocationCount { 0 };
std::atomic<long> lockCount { 0 };
std::atomic<long> syscallCount { 0 };
std::atomic<long> firstSyscall { -1 };

// Unused in a sanitized build, which keeps the sanitizer's own allocator and traps.
[[maybe_unused]] void noteAllocation()
{
    if (watching)
        allocationCount.fetch_add (1, std::memory_order_relaxed);
}
[[maybe_unused]] void noteLock()
{
    if (watching)
        lockCount.fetch_add (1, std::memory_order_relaxed);
}

void onTrappedSyscall (int, siginfo_t* info, void* context)
{
    if (watching)
    {
        long expected = -1;
        firstSyscall.compare_exchange_strong (expected, info->si_syscall);
        syscallCount.fetch_add (1, std::memory_order_relaxed);
    }
    // The call did not happen; make it fail rather than crash the thread.
    static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Every system call but the clock reads (and what a signal return or a
// thread exit needs) traps into onTrappedSyscall. Applies to this thread only.
[[maybe_unused]] bool watchSyscallsOnThisThread()
{
    struct sigaction action = {};
    action.sa_sigaction = onTrappedSyscall;
    action.sa_flags = SA_SIGINFO;
    if (::sigaction (SIGSYS, &action, nullptr) != 0)
        return false;

    struct sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (struct seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (struct seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_gettime, 5, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_gettimeofday, 4, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 3, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program
    {
        (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter
    };
    return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}

namespace kestrune::test
{

AudioPathReport checkAudioPath (const std::function<void()>& warmUp, const std::function<void()>& body)
{
    allocationCount = 0;
    lockCount = 0;
    syscallCount = 0;
    firstSyscall = -1;
    AudioPathReport report;

    std::thread audioThread (
        [&]
        {
            warmUp();
            // Give this thread its malloc arena now, so that an allocation under
            // watch is counted instead of failing for want of memory.
            std::free (std::malloc (256));
#if KESTRUNE_SANITIZED
            report.syscallsWatched = false; // the sanitizer runtimes make calls of their own
#else
            report.syscallsWatched = watchSyscallsOnThisThread();
            report.heapAndLocksWatched = true;
#endif
            watching = true;
            body();
            watching = false;
        });
    audioThread.join();

    report.allocations = allocationCount;
    report.locks = lockCount;
    report.syscalls = syscallCount;
    report.firstSyscall = firstSyscall;
    return report;
}

} // namespace kestrune::test

// ---- counting replacements, active only while `watching` on that thread ----

#if ! KESTRUNE_SANITIZED
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);

void* malloc (std::size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}
void* calloc (std::size_t n, std::size_t size)
{
    noteAllocation();
    return __libc_calloc (n, size);
}
void* realloc (void* p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}
void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}
int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *out = __libc_memalign (alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

#if ! KESTRUNE_SANITIZED
// operator new reaches malloc, but count it here too in case a library
// replaced its allocator below us.
void* operator new (std::size_t size)
{
    noteAllocation();
    const bool was = watching;
    watching = false;
    void* p = std::malloc (size == 0 ? 1 : size);
    watching = was;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[] (std::size_t size) { return operator new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return operator new (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return operator new (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
// Declared, and called, only where the compiler has sized deallocation
// (GCC's default; Clang 14's only with -fsized-deallocation).
#if __cpp_sized_deallocation
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
#endif
#endif

#if ! KESTRUNE_SANITIZED
// glibc's own entry points (kept under an old symbol version), so the counters
// never have to look a symbol up while a lock is being taken.
extern "C"
{
int glibcMutexLock (pthread_mutex_t*);
int glibcMutexTrylock (pthread_mutex_t*);
int glibcRwlockRdlock (pthread_rwlock_t*);
int glibcRwlockWrlock (pthread_rwlock_t*);
__asm__(".symver glibcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver glibcMutexTrylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__(".symver glibcRwlockRdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver glibcRwlockWrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

int pthread_mutex_lock (pthread_mutex_t* m)
{
    noteLock();
    return glibcMutexLock (m);
}
int pthread_mutex_trylock (pthread_mutex_t* m)
{
    noteLock();
    return glibcMutexTrylock (m);
}
int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    noteLock();
    return glibcRwlockRdlock (l);
}
int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    noteLock();
    return glibcRwlockWrlock (l);
}
}
#endif
