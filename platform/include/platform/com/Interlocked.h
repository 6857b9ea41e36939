// Interlocked operations on 32-bit values, full barriers like the platform's.
#pragma once

#include "platform/com/Types.h"

inline LONG InterlockedIncrement(LONG volatile* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Stores `exchange` when *value equals `comparand`; returns the value found either way.
inline LONG InterlockedCompareExchange(LONG volatile* value, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(value, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline LONG InterlockedExchange(LONG volatile* value, LONG exchange) {
  return __atomic_exchange_n(value, exchange, __ATOMIC_SEQ_CST);
}
