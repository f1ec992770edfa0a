#pragma once
// Lock annotations that clang's -Wthread-safety checks at compile time (the clang
// build turns the warning on); under other compilers they are nothing. base::Mutex
// and base::MutexLock (base/mutex.h) carry them, so members marked GUARDED_BY one of
// them are checked at every use.
#if defined(__clang__)
#define FP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FP_THREAD_ANNOTATION(no_thread_safety_analysis)
