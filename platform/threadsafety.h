#pragma once
// Clang's thread-safety attributes, so that the code says what each lock guards and the compiler
// checks it (-Wthread-safety, the build-tsa configuration of the Makefile). Other compilers see
// nothing.
//
//   GUARDED_BY(m)        the member is read and written only with m held
//   REQUIRES(m)          the caller holds m
//   EXCLUDES(m)          the caller does not hold m (the function takes it)
//   ACQUIRE / RELEASE    the function takes / lets go of the lock
//   ASSERT_CAPABILITY(m) after the call m counts as held (for a lock the caller holds by another name)
//   NO_THREAD_SAFETY_ANALYSIS  the one function the analysis cannot follow; say why beside it

#if defined(__clang__)
#define CORVISK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVISK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVISK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVISK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVISK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVISK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORVISK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVISK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVISK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVISK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVISK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CORVISK_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) CORVISK_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVISK_THREAD_ANNOTATION(no_thread_safety_analysis)
