#!/usr/bin/env python3
"""Finds what would not build or not work on macOS 12 in the portable sources.

Two looks, each catching what the strict compile (glibc's GNU extensions off)
lets through:
  - the objects' undefined symbols against calls glibc offers outside its GNU
    extensions, or only for Linux, which macOS 12's libSystem lacks (or has
    only as a stub that fails);
  - the #includes of the sources and of our headers against headers that
    exist only on Linux or only in glibc, and their preprocessor conditions
    against any that would keep code to Linux.

--expect-findings turns it round: it passes only if each kind of finding turns
up, which shows on a Linux-only fixture that the look sees.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

# Callable on Linux without _GNU_SOURCE (POSIX options macOS never took up,
# Linux system calls glibc declares under _DEFAULT_SOURCE), absent from macOS
# 12, with what to use there. The GNU extensions are listed too: a source that
# turns _GNU_SOURCE back on for itself slips past the compile, not past this.
MACOS_LACKS = {
    "clock_nanosleep": "nanosleep, or std::this_thread::sleep_until",
    "posix_fallocate": "ftruncate, or fcntl(F_PREALLOCATE)",
    "sigtimedwait": "kqueue with EVFILT_SIGNAL, or a self-pipe",
    "sigwaitinfo": "sigwait",
    "pthread_mutex_timedlock": "std::timed_mutex",
    "pthread_rwlock_timedrdlock": "a polled tryrdlock",
    "pthread_rwlock_timedwrlock": "a polled trywrlock",
    "pthread_condattr_setclock": "std::condition_variable with steady_clock",
    "pthread_condattr_getclock": "std::condition_variable with steady_clock",
    "pthread_setschedprio": "pthread_setschedparam",
    "sem_timedwait": "dispatch_semaphore_wait",
    "sem_clockwait": "dispatch_semaphore_wait",
    "sem_init": "named semaphores (sem_open): macOS's sem_init fails with ENOSYS",
    "timer_create": "kqueue timers or a thread",
    "timer_settime": "kqueue timers or a thread",
    "timer_gettime": "kqueue timers or a thread",
    "timer_delete": "kqueue timers or a thread",
    "timer_getoverrun": "kqueue timers or a thread",
    "clock_getcpuclockid": "clock_gettime(CLOCK_PROCESS_CPUTIME_ID)",
    "pthread_getcpuclockid": "thread_info",
    "memalign": "posix_memalign",
    "pvalloc": "posix_memalign",
    "getrandom": "getentropy",
    "getauxval": "sysctl",
    "mremap": "munmap and mmap",
    "fallocate": "fcntl(F_PREALLOCATE)",
    "renameat2": "renamex_np(RENAME_EXCL) (see standin/MoveIntoPlace.h)",
    "pipe2": "pipe, then fcntl(FD_CLOEXEC)",
    "dup3": "dup2, then fcntl(FD_CLOEXEC)",
    "accept4": "accept, then fcntl",
    "memfd_create": "shm_open",
    "gettid": "pthread_threadid_np",
    "syncfs": "fsync",
    "sched_getcpu": "nothing: macOS does not say",
    "sched_setaffinity": "thread_policy_set (affinity tags)",
    "sched_getaffinity": "sysctl hw.ncpu",
    "pthread_setaffinity_np": "thread_policy_set (affinity tags)",
    "pthread_getattr_np": "pthread_get_stackaddr_np",
    "pthread_tryjoin_np": "pthread_join",
    "pthread_timedjoin_np": "pthread_join",
    "ppoll": "poll, or kqueue",
    "epoll_create": "kqueue",
    "epoll_create1": "kqueue",
    "epoll_ctl": "kevent",
    "epoll_wait": "kevent",
    "inotify_init": "FSEvents or kqueue EVFILT_VNODE",
    "inotify_init1": "FSEvents or kqueue EVFILT_VNODE",
    "inotify_add_watch": "FSEvents or kqueue EVFILT_VNODE",
    "eventfd": "a pipe",
    "signalfd": "kqueue EVFILT_SIGNAL",
    "timerfd_create": "kqueue EVFILT_TIMER",
    "timerfd_settime": "kqueue EVFILT_TIMER",
    "prctl": "nothing of the kind",
    "unshare": "nothing of the kind",
    "setns": "nothing of the kind",
    "clone": "posix_spawn",
    "personality": "nothing of the kind",
    "sysinfo": "sysctl",
    "get_nprocs": "sysctl hw.ncpu",
    "secure_getenv": "getenv after issetugid",
    "copy_file_range": "copyfile or fcopyfile",
    "splice": "read and write",
    "statx": "fstat",
    "qsort_r": "std::sort (macOS's qsort_r takes its arguments in another order)",
    "strchrnul": "strchr",
    "mempcpy": "memcpy",
    "rawmemchr": "memchr",
    "dl_iterate_phdr": "_dyld_image_count and _dyld_get_image_header",
}
GLIBC_PRIVATE = re.compile(r"^__libc_(malloc|calloc|realloc|free|memalign|valloc|pvalloc)$|^__pthread_(mutex|rwlock)_")

LINUX_HEADERS = re.compile(
    r"^(linux|asm|asm-generic|bits|gnu)/"
    r"|^sys/(prctl|epoll|inotify|eventfd|signalfd|timerfd|sysmacros|sendfile|vfs|statfs|auxv"
    r"|personality|sysinfo|fsuid|io|klog|capability|pidfd)\.h$"
    r"|^(malloc|features|endian|byteswap|mntent|error|argp|mcheck|obstack|printf|pty|shadow)\.h$"
    r"|^link\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
# Code for Linux alone lives in a *Linux.cpp with a twin for macOS; inside a
# portable file a Linux condition would hide from a Mac what it guards.
LINUX_CONDITION = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(__linux__|__linux|__gnu_linux__|__GLIBC__|linux)\b')


def undefined_symbols(nm, obj):
    out = subprocess.run([nm, "-u", "-P", str(obj)], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def symbol_findings(nm, objects):
    findings = {}
    for obj in objects:
        for symbol in undefined_symbols(nm, obj):
            name = symbol.split("@")[0]
            if name in MACOS_LACKS:
                findings.setdefault(obj, []).append(f"calls {name}: not in macOS 12; use {MACOS_LACKS[name]}")
            elif GLIBC_PRIVATE.match(name):
                findings.setdefault(obj, []).append(f"calls {name}: glibc's own entry point")
    return findings


def include_findings(files):
    findings = {}
    for file in files:
        for number, line in enumerate(Path(file).read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and LINUX_HEADERS.search(match.group(1)):
                findings.setdefault(file, []).append(f"line {number}: <{match.group(1)}> exists only on Linux")
            if LINUX_CONDITION.match(line):
                findings.setdefault(file, []).append(f"line {number}: Linux-only code in a portable file: {line.strip()}")
    return findings


def lines_of(path):
    return [Path(p) for p in Path(path).read_text().split("\n") if p.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", required=True, help="file listing the objects, one a line")
    parser.add_argument("--sources", required=True, help="file listing the sources, one a line")
    parser.add_argument("--headers", nargs="*", default=[], help="folders whose headers are checked too")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--expect-findings", action="store_true")
    args = parser.parse_args()

    objects = lines_of(args.objects)
    sources = lines_of(args.sources)
    headers = sorted(h for folder in args.headers for h in Path(folder).glob("*.h"))
    symbols = symbol_findings(args.nm, objects)
    includes = include_findings(sources + headers)

    for where, found in list(symbols.items()) + list(includes.items()):
        for finding in found:
            print(f"{where}: {finding}")
    print(f"{len(objects)} objects, {len(sources)} sources and {len(headers)} headers looked at")

    if args.expect_findings:
        everything = [f for found in list(symbols.values()) + list(includes.values()) for f in found]
        kinds = {"a call macOS lacks": "calls ", "a Linux-only header": "exists only on Linux",
                 "code kept to Linux": "Linux-only code"}
        missed = [kind for kind, mark in kinds.items() if not any(mark in f for f in everything)]
        for kind in missed:
            print(f"expected {kind}, found none")
        return 1 if missed else 0
    if not objects or not sources:
        print("nothing to look at: the lists are empty")
        return 1
    return 1 if symbols or includes else 0


if __name__ == "__main__":
    sys.exit(main())
