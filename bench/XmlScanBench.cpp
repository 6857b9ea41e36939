// Time of the package layer's XML reading (ScanXml) on hostile start tags against plain
// markup of the same size: the limits on attributes and namespaces in scope, the refusal
// of elements far beyond them, and the time from a stop to the end of the scan.
//   xml_scan_bench [MEBIBYTES]   (the size of the markup of each case, 32 unless told)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/package/PackageJob.h"
#include "host/package/Xml.h"

namespace {

using host::package::Bytes;
using host::package::PackageError;
using host::package::PackageLimits;
using host::package::PackageStopped;

constexpr char kOpen[] = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"9\" Height=\"9\">";

// The page open, `element` repeated to `size` bytes, and the page closed.
Bytes Page(const std::string& open, const std::string& element, std::size_t size, const std::string& close = "") {
  std::string markup = kOpen + open;
  markup.reserve(size + element.size() + 64);
  while (markup.size() < size) markup += element;
  markup += close + "</FixedPage>";
  return Bytes(markup.begin(), markup.end());
}

std::string Attributes(int count, const std::string& prefix = "") {
  std::string text;
  for (int i = 0; i < count; ++i) text += " " + prefix + "a" + std::to_string(i) + "=\"\"";
  return text;
}

std::string Declarations(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  return text;
}

struct Outcome {
  double seconds;
  std::string result;
};

Outcome Scan(const Bytes& markup, const PackageLimits& limits = {}) {
  const auto start = std::chrono::steady_clock::now();
  std::string result = "read";
  try {
    std::size_t elements = 0;
    host::package::ScanXml(markup, "/P/1.fpage", limits, [&](const host::package::XmlElement&) { ++elements; });
    result += " (" + std::to_string(elements) + " elements)";
  } catch (const PackageStopped&) {
    result = "stopped";
  } catch (const PackageError& error) {
    result = error.what();
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), result};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32) << 20;
  const PackageLimits defaults;
  const int attributes = static_cast<int>(defaults.maxAttributesPerElement);
  const int inScope = static_cast<int>(defaults.maxNamespaceDeclarationsInScope);

  const Bytes plain = Page("", "<Path Data=\"M 0,0 L 9,0 9,9 Z\" Fill=\"#FF000000\" Name=\"P\"/>\n", size);
  const Outcome floor = Scan(plain);
  std::printf("%-66s %8s %7s  %s\n", "case", "seconds", "x plain", "outcome");
  const auto row = [&](const char* name, const Outcome& outcome) {
    std::printf("%-66s %8.3f %7.2f  %.90s\n", name, outcome.seconds, outcome.seconds / floor.seconds,
                outcome.result.c_str());
  };
  row("plain markup (the floor)", floor);
  row("elements of as many attributes as the limit allows",
      Scan(Page("", "<Canvas" + Attributes(attributes) + "/>\n", size)));
  row("as many declarations in scope as allowed, prefixed attributes",
      Scan(Page("<Canvas" + Declarations(inScope - 1) + ">",
                "<Canvas" + Attributes(attributes, "p0:") + "/>\n", size, "</Canvas>")));
  row("one element of 200,000 attributes", Scan(Page("<Canvas" + Attributes(200'000) + "/>", "", 0)));
  row("one element of 100,000 namespace declarations", Scan(Page("<Canvas" + Declarations(100'000) + "/>", "", 0)));

  // A stop asked from another thread 50 ms into the scan of elements at the limit: the time
  // from the request to the scan's end.
  const Bytes heavy = Page("", "<Canvas" + Attributes(attributes) + "/>\n", size);
  std::atomic<bool> stop{false};
  PackageLimits stoppable;
  stoppable.stopRequested = [&stop] { return stop.load(); };
  std::chrono::steady_clock::time_point asked;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asked = std::chrono::steady_clock::now();
    stop = true;
  });
  const Outcome stopped = Scan(heavy, stoppable);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  std::printf("%-66s %8.3f %7s  %s\n", "from a stop 50 ms into the elements at the limit to the scan's end",
              std::chrono::duration<double>(ended - asked).count(), "", stopped.result.c_str());
  return 0;
}
