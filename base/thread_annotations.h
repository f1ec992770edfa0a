#pragma once
// Lock annotations that clang's -Wthread-safety checks at compile time (the clang
// build turns the warning on); under other compilers they are nothing. base::Mutex
// and base::MutexLock (base/mutex.h) carry them, so members marked FP_GUARDED_BY one of
// them are checked at every use. The names carry a prefix because a library the engine
// uses defines the plain ones in its own headers.
#if defined(__clang__)
#define FP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FP_THREAD_ANNOTATION(x)
#endif

#define FP_CAPABILITY(x) FP_THREAD_ANNOTATION(capability(x))
#define FP_SCOPED_CAPABILITY FP_THREAD_ANNOTATION(scoped_lockable)
#define FP_GUARDED_BY(x) FP_THREAD_ANNOTATION(guarded_by(x))
#define FP_PT_GUARDED_BY(x) FP_THREAD_ANNOTATION(pt_guarded_by(x))
#define FP_REQUIRES(...) FP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FP_EXCLUDES(...) FP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FP_ACQUIRE(...) FP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FP_RELEASE(...) FP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FP_TRY_ACQUIRE(...) FP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FP_NO_THREAD_SAFETY_ANALYSIS FP_THREAD_ANNOTATION(no_thread_safety_analysis)
