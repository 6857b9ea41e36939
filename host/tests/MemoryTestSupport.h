// Test support for the in-memory pipeline: a fixture that checks no object outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/memory/LiveObjects.h"
#include "host/memory/Text.h"
#include "platform/com/Automation.h"

namespace host::memory::testing {

// Every object a test makes must be gone when it ends: references given back, nothing leaked.
// Counted from the fixture's construction to its destruction, so that objects held by a
// derived fixture's members count too.
class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() : liveAtStart_(LiveObjects()) {}
  ~MemoryTest() override { EXPECT_EQ(LiveObjects(), liveAtStart_) << "in-memory objects outlived the test"; }

 private:
  long liveAtStart_;
};

// A BSTR out-parameter that frees itself; Out() frees what it held before handing out the slot.
class OutBstr {
 public:
  OutBstr() = default;
  OutBstr(const OutBstr&) = delete;
  OutBstr& operator=(const OutBstr&) = delete;
  ~OutBstr() { SysFreeString(text_); }
  BSTR* Out() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  BSTR Get() const { return text_; }
  std::u16string Text() const { return FromBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

}  // namespace host::memory::testing
