// xps-make-sample [--plain] OUT.xps: writes the sample job, or the plain one.
#include <cstdio>
#include <cstring>
#include <exception>

#include "SamplePackage.h"

// Picks the sample or the plain package from the arguments, writes it to the named file, and exits
// with 0 when written, 1 on an exception, 2 on wrong usage.
int main(int argc, char** argv) {
  const bool plain = argc == 3 && std::strcmp(argv[1], "--plain") == 0;
  if (argc != 2 && !plain) {
    std::fprintf(stderr, "usage: %s [--plain] OUT.xps\n", argv[0]);
    return 2;
  }
  try {
    if (plain) {
      sample::WritePlainPackage(argv[2]);
    } else {
      sample::WriteSamplePackage(argv[1]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
