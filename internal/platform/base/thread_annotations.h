#pragma once
// Clang's thread-safety analysis: a field says which lock guards it, a
// function which locks it needs held or must not hold, and a build with
// -Wthread-safety rejects code that breaks either. The attributes mean
// nothing to other compilers, for which every macro is empty.
// See https://clang.llvm.org/docs/ThreadSafetyAnalysis.html.

#if defined(__clang__)
#define AGENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGENT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability"), such as platform::Mutex.
#define CAPABILITY(x) AGENT_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime, such as platform::MutexLock.
#define SCOPED_CAPABILITY AGENT_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held.
#define GUARDED_BY(x) AGENT_THREAD_ANNOTATION(guarded_by(x))

// Locks that are taken after this one when a thread holds both.
#define ACQUIRED_BEFORE(...) AGENT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// A function called with the locks held, which it leaves held.
#define REQUIRES(...) AGENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes (or lets go of) the locks and returns so.
#define ACQUIRE(...) AGENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AGENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called without the locks held (it takes them itself).
#define EXCLUDES(...) AGENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns (a reference to) the lock named.
#define RETURN_CAPABILITY(x) AGENT_THREAD_ANNOTATION(lock_returned(x))
