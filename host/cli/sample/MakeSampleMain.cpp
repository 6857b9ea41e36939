// xps-make-sample OUT.xps: writes the sample job.
#include <cstdio>
#include <exception>

#include "SamplePackage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.xps\n", argv[0]);
    return 2;
  }
  try {
    sample::WriteSamplePackage(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
