#pragma once
// Lock annotations that clang's -Wthread-safety checks: a member marked
// GUARDED_BY(mu_) may be read or written only with mu_ held, a function
// marked REQUIRES(mu_) only be called with it held. Other compilers see
// nothing (the build's GCC ignores them); scripts/thread_safety.sh compiles
// src/ with clang and fails on any finding.
//
// The analysis does not follow a lambda into the library code that calls it:
// a wait's predicate that reads guarded members says REQUIRES(mu_) itself
// ([&]() REQUIRES(mu_) { return ready_; }), which holds because
// condition_variable_any calls it with the lock taken.

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the analysis' messages).
#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// A member that only a holder of the lock may touch.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target only a holder of the lock may touch.
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// A function to be called with the lock(s) held, which it does not release.
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock (or, without arguments, its object's).
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that lets the lock (or its object's) go.
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that must not be called with the lock held (it takes it).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Opts one function out of the analysis; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
