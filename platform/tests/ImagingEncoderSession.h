// An encoder of one container and its one frame, made as the encoder tests begin each case.
#pragma once

#include <gtest/gtest.h>

#include "ImagingTestSupport.h"

namespace imaging_test {

struct EncoderSession {
  ComRef<IStream> output;
  ComRef<IWICBitmapEncoder> encoder;
  ComRef<IWICBitmapFrameEncode> frame;
};

// Encoder and frame through frame Initialize, writing to a stream of their own.
inline EncoderSession BeginEncoding(IWICImagingFactory* factory, REFGUID container) {
  EncoderSession s;
  s.output = StreamOf({});
  EXPECT_EQ(factory->CreateEncoder(container, nullptr, s.encoder.Put()), S_OK);
  EXPECT_EQ(s.encoder->Initialize(s.output.Get(), WICBitmapEncoderNoCache), S_OK);
  EXPECT_EQ(s.encoder->CreateNewFrame(s.frame.Put(), nullptr), S_OK);
  EXPECT_EQ(s.frame->Initialize(nullptr), S_OK);
  return s;
}

}  // namespace imaging_test
