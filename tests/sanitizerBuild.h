#pragma once

// Whether the tests are built with a sanitizer: under one, the process's
// memory figures are the sanitizer's and everything runs several times
// slower, which the tests that measure or wait take into account.
//   TAMBER_TEST_ASAN       the address sanitizer
//   TAMBER_TEST_TSAN       the thread sanitizer
//   TAMBER_TEST_SANITIZED  either of them
#if defined(__SANITIZE_ADDRESS__)
#define TAMBER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBER_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TAMBER_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMBER_TEST_TSAN 1
#endif
#endif

#if defined(TAMBER_TEST_ASAN) || defined(TAMBER_TEST_TSAN)
#define TAMBER_TEST_SANITIZED 1
#endif
