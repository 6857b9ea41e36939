// User tokens and the token each thread runs under.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/FaultInjection.h"
#include "platform/security/Security.h"

namespace {

struct TokenRecord {
  std::u16string userName;
};

// Token handles are serial numbers rather than addresses, so a closed handle never comes
// back as the handle of a later token: a stale handle fails instead of naming another
// user.
constexpr std::uintptr_t kFirstTokenHandle = 0x1000;
constexpr std::uintptr_t kTokenHandleStep = 4;

// The current-thread pseudo-handle has the value the platform documents for it.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// Every open token, by handle. The table holds one use of each record; a thread running
// under a token holds another, so closing the handle while a thread still uses the token
// leaves the record alive until the thread leaves it.
struct OpenTokens {
  std::mutex lock;
  std::unordered_map<HANDLE, std::shared_ptr<const TokenRecord>> byHandle;
  std::uintptr_t nextHandle = kFirstTokenHandle;
};

OpenTokens& TheOpenTokens() {
  static OpenTokens tokens;
  return tokens;
}

std::shared_ptr<const TokenRecord> FindOpenToken(HANDLE handle) {
  OpenTokens& tokens = TheOpenTokens();
  std::lock_guard guard(tokens.lock);
  auto it = tokens.byHandle.find(handle);
  return it == tokens.byHandle.end() ? nullptr : it->second;
}

struct ThreadToken {
  HANDLE handle = nullptr;  // as the thread was given it; may have been closed since
  std::shared_ptr<const TokenRecord> record;
};

thread_local ThreadToken tCurrentToken;

}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

HANDLE CreateUserToken(LPCWSTR userName) {
  if (userName == nullptr || userName[0] == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto record = std::make_shared<const TokenRecord>(TokenRecord{std::u16string(userName)});
    OpenTokens& tokens = TheOpenTokens();
    std::lock_guard guard(tokens.lock);
    HANDLE handle = reinterpret_cast<HANDLE>(tokens.nextHandle);
    tokens.byHandle.emplace(handle, std::move(record));
    tokens.nextHandle += kTokenHandleStep;
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL CloseHandle(HANDLE handle) {
  // Closing the pseudo-handle has no effect, as on the platform.
  if (handle == kCurrentThread) return TRUE;
  std::shared_ptr<const TokenRecord> closed;  // released after the lock is dropped
  {
    OpenTokens& tokens = TheOpenTokens();
    std::lock_guard guard(tokens.lock);
    auto it = tokens.byHandle.find(handle);
    if (it == tokens.byHandle.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closed = std::move(it->second);
    tokens.byHandle.erase(it);
  }
  return TRUE;
}

// On success the last error is left as it was, as the platform does.
BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
  LONG code = 0;
  if (platform::faults::ShouldFail(platform::faults::Call::SetThreadToken, &code)) {
    SetLastError(static_cast<DWORD>(code));
    return FALSE;
  }
  // Only the calling thread can be named: there are no handles to other threads.
  if (thread != nullptr && *thread != kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (token == nullptr) {
    tCurrentToken = ThreadToken{};
    return TRUE;
  }
  std::shared_ptr<const TokenRecord> record = FindOpenToken(token);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  tCurrentToken = ThreadToken{token, std::move(record)};
  return TRUE;
}

HANDLE GetCallerToken() { return tCurrentToken.handle; }

LPCWSTR GetTokenUserName(HANDLE token) {
  if (token == nullptr) return nullptr;
  // The calling thread's own token stays readable after its handle was closed.
  if (token == tCurrentToken.handle) return tCurrentToken.record->userName.c_str();
  std::shared_ptr<const TokenRecord> record = FindOpenToken(token);
  return record == nullptr ? nullptr : record->userName.c_str();
}
