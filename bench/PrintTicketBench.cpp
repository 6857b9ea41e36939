// Time and peak memory of the Print Ticket service on hostile and very large documents:
// odd encodings, tickets of cheap elements, large printer folders, many settings.
// Each case runs in a child process of its own, so its peak resident size is its own.
#include <iconv.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Stream.h"
#include "platform/printticket/PrintTicket.h"

namespace {

// Each piece starts with a blank, so the text can follow the version attribute directly. The
// bodies built below use these four prefixes without declaring them.
constexpr const char* kNamespaces =
    " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
    " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

// Wraps a body in a complete document; the same root name opens and closes it. The body goes in
// unescaped, so it must already be well-formed markup. Cases that use another encoding first
// replace the "UTF-8" written here.
std::string Document(const char* root, const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><psf:") + root + " version=\"1\"" + kNamespaces + ">" +
         body + "</psf:" + root + ">";
}
std::string Ticket(const std::string& body) { return Document("PrintTicket", body); }
std::string Capabilities(const std::string& body) { return Document("PrintCapabilities", body); }

// Widens each character to four bytes, lowest first: '<' becomes 3C 00 00 00. This is correct for
// ASCII alone, and no byte order mark is written.
std::string Ucs4(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

std::string Ebcdic(const std::string& text) {
  const iconv_t converter = iconv_open("IBM037", "UTF-8");
  std::string in = text;
  // IBM037 is a single-byte code page, so the result never needs more room than the UTF-8 input.
  std::string out(in.size(), '\0');
  char* from = in.data();
  char* to = out.data();
  size_t left = in.size();
  size_t room = out.size();
  // The open is tested first, so iconv is never called with the invalid handle. Without the
  // conversion the case would measure nothing, so the process ends with 1 and, when run as a case,
  // is printed as failed.
  if (converter == reinterpret_cast<iconv_t>(-1) || iconv(converter, &from, &left, &to, &room) == static_cast<size_t>(-1)) {
    std::fprintf(stderr, "no IBM037 conversion\n");
    std::exit(1);
  }
  iconv_close(converter);
  // iconv has lowered `room` to the bytes it left unused; cutting them off keeps trailing zeros
  // out of the document.
  out.resize(out.size() - room);
  return out;
}

// The caller owns the one reference returned and must release it; the memory goes with it. The
// position is put back to the start, where the reader begins.
IStream* StreamOver(const std::string& bytes) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
  return stream;
}

// One complete call of the service, with its streams created and released here. A null `delta`
// means a merge without one. The merged ticket is thrown away, since the callers want the outcome
// and the time, and that time includes copying the inputs into streams.
HRESULT Merge(HPTPROVIDER provider, const std::string& base, const std::string* delta, EPrintTicketScope scope) {
  IStream* baseStream = StreamOver(base);
  IStream* deltaStream = delta != nullptr ? StreamOver(*delta) : nullptr;
  IStream* result = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &result);
  BSTR message = nullptr;
  const HRESULT hr = PTMergeAndValidatePrintTicket(provider, baseStream, deltaStream, scope, result, &message);
  // The message may still be null here, which SysFreeString accepts.
  SysFreeString(message);
  baseStream->Release();
  if (deltaStream != nullptr) deltaStream->Release();
  result->Release();
  return hr;
}

// Hands back the provider and puts the outcome in `hr`, replacing what was there. The caller
// closes the provider with PTCloseProvider.
HPTPROVIDER Open(const char16_t* printer, HRESULT* hr) {
  HPTPROVIDER provider = nullptr;
  *hr = PTOpenProvider(printer, 1, &provider);
  return provider;
}

std::string Describe(HRESULT hr) {
  switch (hr) {
    case S_PT_NO_CONFLICT: return "S_PT_NO_CONFLICT";
    case S_PT_CONFLICT_RESOLVED: return "S_PT_CONFLICT_RESOLVED";
    case S_OK: return "S_OK";
    case E_PRINTTICKET_FORMAT: return "E_PRINTTICKET_FORMAT";
    case E_DELTA_PRINTTICKET_FORMAT: return "E_DELTA_PRINTTICKET_FORMAT";
    case E_PRINTCAPABILITIES_FORMAT: return "E_PRINTCAPABILITIES_FORMAT";
    default: {
      // Ten characters and the terminator, as in "0x80004005", fit into the 16 bytes.
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
      return text;
    }
  }
}

using Clock = std::chrono::steady_clock;

// The present size and not the peak, for the case that measures what open providers hold. Gives 0
// if the field is missing.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// What one case reports from its child: the input size, its timings and outcomes.
struct Report {
  // In MiB, that is bytes divided by 1,048,576.
  double inputMb = 0;
  std::string text;
};

// Set once by main, before the first case. A child's peak starts from the size it inherits at the
// fork, so this share is subtracted from every case.
long g_baselineKb = 0;

// Runs `body` in a child; prints its report with the child's peak resident size, less
// the size a child starts with.
void RunCase(const char* name, const std::function<Report()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const Report report = body();
    // The report travels as the size, a newline and the text, for instance "15.000000", then the
    // timings. The parent splits at the first newline.
    const std::string line = std::to_string(report.inputMb) + "\n" + report.text;
    if (write(pipeFds[1], line.data(), line.size()) < 0) _exit(1);
    // _exit leaves the copied stdio buffer alone; a normal exit would print the parent's pending
    // output a second time. The body has returned by now, so its locals, such as a temporary
    // printer folder, are already cleaned up.
    _exit(0);
  }
  // The parent has to close its own copy of the write end, or the read loop would never see the
  // end of the data.
  close(pipeFds[1]);
  std::string received;
  char chunk[4096];
  // The pipe is emptied before the wait: a child blocked on a full pipe would never exit, and
  // waiting first would hang both.
  for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest peak of
  // all children so far.
  wait4(child, &status, 0, &usage);
  // A child killed by a signal or leaving with a nonzero code costs its own line only; the cases
  // after it still run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%-58s failed (status %d)\n", name, status);
    return;
  }
  const size_t newline = received.find('\n');
  const double inputMb = std::atof(received.substr(0, newline).c_str());
  // ru_maxrss is in kilobytes on Linux. A peak of 262,144 over a baseline of 4,096 prints as 252.0
  // MiB.
  const double peakMb = static_cast<double>(usage.ru_maxrss - g_baselineKb) / 1024.0;
  std::printf("%-58s input %7.1f MiB  peak +%7.1f MiB  %s\n", name, inputMb, peakMb, received.substr(newline + 1).c_str());
  // Shows each result as soon as it is there, even when the output goes to a file or a pipe.
  std::fflush(stdout);
}

// Times one merge of `base` (and `delta`) through a provider of `printer`.
Report TimedMerge(const char16_t* printer, const std::string& base, const std::string* delta, EPrintTicketScope scope) {
  // Opening the provider stays outside the timed span, so reading a printer's documents is not
  // charged to the merge. If it fails, the report carries the reason and an input size of 0.
  HRESULT opened = S_OK;
  HPTPROVIDER provider = Open(printer, &opened);
  if (FAILED(opened)) return {0, "open " + Describe(opened)};
  const auto start = Clock::now();
  const HRESULT hr = Merge(provider, base, delta, scope);
  const double seconds = Seconds(start);
  PTCloseProvider(provider);
  char text[128];
  std::snprintf(text, sizeof text, "%8.3f s  %s", seconds, Describe(hr).c_str());
  return {(base.size() + (delta != nullptr ? delta->size() : 0)) / 1048576.0, text};
}

// The names a0, a1 and so on must differ, as XML does not allow an attribute twice on one element;
// the empty values keep each one as short as possible.
std::string ManyAttributes(int count) {
  std::string tag = "<psf:Feature name=\"psk:PageOutputColor\"";
  for (int i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  return tag + "><psf:Option name=\"psk:Color\"/></psf:Feature>";
}

// The size is a lower bound for the body, which ends with the first option that reaches it. An
// option is 13 bytes, so 15 MiB hold about 1.2 million elements.
std::string EmptyOptions(size_t bytes) {
  std::string body = "<psf:Feature name=\"psk:PageOutputColor\">";
  while (body.size() < bytes) body += "<psf:Option/>";
  return Ticket(body + "</psf:Feature>");
}

// As large as the budgets allow: 100,000 elements whose names are long.
std::string LongNames(size_t bytes, bool capabilities) {
  // A feature and its option are two elements, so 49,000 features make 98,000 and stay below the
  // 100,000.
  const size_t features = 49'000;
  // Each name is written twice per feature. For 15 MiB this gives 320 / 2 - 40 = 120, so a feature
  // takes 312 bytes and the body 15,288,000, just under the size asked for. The arithmetic is
  // unsigned: below about 4.4 million bytes the subtraction here or the padding below would wrap.
  const size_t nameLength = bytes / features / 2 - 40;
  std::string body;
  for (size_t i = 0; i < features; ++i) {
    const std::string suffix = std::to_string(i);
    // The index keeps the names distinct, and the padding shrinks with its digits so that they all
    // have the same length.
    const std::string name = "psk:Page" + suffix + std::string(nameLength - suffix.size(), 'n');
    body += "<psf:Feature name=\"" + name + "\"><psf:Option name=\"" + name + "\"/></psf:Feature>";
  }
  return capabilities ? Capabilities(body) : Ticket(body);
}

// A temporary folder of printers that lasts as long as the object. Creating one points the service
// at the folder and Add fills in a printer, so the object must outlive every open that reads from
// it. The cases create it inside their bodies, so the setting is made in the child and not in the
// parent.
class PrinterDirectory {
 public:
  PrinterDirectory() {
    // mkdtemp writes the final name over the X characters in place, so it needs a string that can
    // be changed, and the path is taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "pt-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    root_ = pattern;
    PTSetPrinterDirectory(root_.c_str());
  }
  ~PrinterDirectory() { std::filesystem::remove_all(root_); }
  void Add(const std::string& name, const std::string& capabilities, const std::string& defaultTicket) const {
    std::filesystem::create_directories(root_ / name);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a provider can be opened on it.
    std::ofstream(root_ / name / "capabilities.xml", std::ios::binary) << capabilities;
    std::ofstream(root_ / name / "default-ticket.xml", std::ios::binary) << defaultTicket;
  }

 private:
  std::filesystem::path root_;
};

// Built during static initialisation; this works because kNamespaces is a compile-time constant
// and is ready before it.
const std::string kOneParameter = Ticket(
    "<psf:ParameterInit name=\"psk:PageParameter\"><psf:Value xsi:type=\"xsd:integer\">7</psf:Value></psf:ParameterInit>");
// Describes the parameter that kOneParameter sets. The default of 1 differs from the ticket's 7.
const std::string kParameterDef =
    "<psf:ParameterDef name=\"psk:PageParameter\"><psf:Property name=\"psf:DataType\"><psf:Value "
    "xsi:type=\"xsd:QName\">xsd:integer</psf:Value></psf:Property><psf:Property name=\"psf:DefaultValue\">"
    "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:Property></psf:ParameterDef>";

// N page-scope features in the capabilities, N other features in the default ticket.
Report ManySettings(int n) {
  // The capabilities start with the definition of the one parameter the ticket sets, so the small
  // ticket has its counterpart among the many features.
  std::string capabilities = kParameterDef;
  std::string defaults;
  for (int i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    capabilities += "<psf:Feature name=\"psk:PageF" + index + "\"><psf:Option name=\"psk:A\"/></psf:Feature>";
    // These names never match those in the capabilities, so the two sets stay disjoint and a merge
    // has 2N different features before it.
    defaults += "<psf:Feature name=\"psk:JobOther" + index + "\"><psf:Option name=\"psk:A\"/></psf:Feature>";
  }
  const PrinterDirectory printers;
  printers.Add("Many", Capabilities(capabilities), Ticket(defaults));
  Report report = TimedMerge(u"Many", kOneParameter, nullptr, kPTPageScope);
  // TimedMerge counted the tiny ticket alone; the load of this case lies in the printer's
  // documents, so their size is reported in its place.
  report.inputMb = (capabilities.size() + defaults.size()) / 1048576.0;
  return report;
}

// A PickMany feature of `n` options against a ticket choosing every one of them; named
// options are looked up, unnamed ones scored against each of the printer's.
Report ManyOptions(int n, bool named) {
  std::string offered;
  std::string chosen;
  for (int i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    offered += "<psf:Option name=\"psk:O" + index + "\"><psf:ScoredProperty name=\"psk:Level\"><psf:Value "
               "xsi:type=\"xsd:integer\">" + index + "</psf:Value></psf:ScoredProperty></psf:Option>";
    // The choices come in reverse order: with n = 1,024 the first chosen is number 1023, the last
    // one offered. Unnamed options carry just the scored value, so a match has to be found through
    // it; at 1,024 against 1,024 that is 1,048,576 pairs.
    chosen += named ? "<psf:Option name=\"psk:O" + std::to_string(n - 1 - i) + "\"/>"
                    : "<psf:Option><psf:ScoredProperty name=\"psk:Level\"><psf:Value xsi:type=\"xsd:integer\">" +
                          std::to_string(n - 1 - i) + "</psf:Value></psf:ScoredProperty></psf:Option>";
  }
  const PrinterDirectory printers;
  printers.Add("Options", Capabilities("<psf:Feature name=\"psk:PageStamps\"><psf:Property name=\"psf:SelectionType\">"
                                       "<psf:Value xsi:type=\"xsd:QName\">psk:PickMany</psf:Value></psf:Property>" +
                                       offered + "</psf:Feature>"),
               Ticket(""));
  const std::string ticket = Ticket("<psf:Feature name=\"psk:PageStamps\">" + chosen + "</psf:Feature>");
  Report report = TimedMerge(u"Options", ticket, nullptr, kPTPageScope);
  // Counts both sides, the options offered by the printer and those chosen in the ticket, without
  // their wrappers.
  report.inputMb = (offered.size() + chosen.size()) / 1048576.0;
  return report;
}

// Starts from the defaults, so limits not named here stay as they are. The cases call it inside
// the child, before the first open, and the cases that follow run with the defaults again.
void RaiseLimits() {
  PTDocumentLimits limits = kPTDefaultDocumentLimits;
  limits.maxElements *= 10;
  limits.maxAttributes *= 10;
  limits.maxOptionsPerFeature = 100'000;
  PTSetDocumentLimits(&limits);
}

}  // namespace

int main() {
  {
    // Measured before any large string exists: a child that exits at once shows the resident size
    // every case starts with.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    g_baselineKb = usage.ru_maxrss;
  }
  std::printf("Peak resident sizes are above a child's start (%.1f MiB) and include the inputs.\n",
              g_baselineKb / 1024.0);
  // A small well-formed ticket, used as the base and as the ordinary delta in the threaded case;
  // the children get it through the fork.
  const std::string valid = Ticket(
      "<psf:Feature name=\"psk:PageOutputColor\"><psf:Option name=\"psk:Color\"/></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">2</psf:Value>"
      "</psf:ParameterInit>");

  std::printf("-- 1. encodings that dodged the markup limits\n");
  for (int attributes : {50'000, 100'000}) {
    const std::string name = "EBCDIC ticket, " + std::to_string(attributes) + " attributes on one element";
    RunCase(name.c_str(), [&] {
      std::string ticket = Ticket(ManyAttributes(attributes));
      // The first "UTF-8" is the one in the XML declaration. It has to be replaced before the
      // conversion, after which the text could no longer be searched in ASCII.
      ticket.replace(ticket.find("UTF-8"), 5, "IBM037");
      return TimedMerge(kGenericPrinterName, Ebcdic(ticket), nullptr, kPTJobScope);
    });
  }
  RunCase("UCS-4 ticket, 257 namespace declarations", [&] {
    std::string declarations = "<psf:Property name=\"psk:JobX\"";
    for (int i = 0; i < 100; ++i) declarations += " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    std::string ticket = Ticket(declarations + "/>" + declarations.replace(20, 1, "Y") + "/>" +
                                declarations.replace(20, 1, "Z") + "/>");
    // As above, the declaration is changed while the text is still ASCII and then widened with the
    // rest.
    ticket.replace(ticket.find("UTF-8"), 5, "UCS-4");
    return TimedMerge(kGenericPrinterName, Ucs4(ticket), nullptr, kPTJobScope);
  });

  std::printf("-- 2. memory out of proportion to the ticket\n");
  RunCase("15 MiB ticket of empty Options", [] {
    return TimedMerge(kGenericPrinterName, EmptyOptions(15u << 20), nullptr, kPTPageScope);
  });
  RunCase("15 MiB base and 15 MiB delta of empty Options", [] {
    // Merge takes the delta by pointer, so it needs a name and must live until the merge has
    // returned.
    const std::string delta = EmptyOptions(15u << 20);
    return TimedMerge(kGenericPrinterName, EmptyOptions(15u << 20), &delta, kPTPageScope);
  });
  RunCase("15 MiB ticket within the budgets (long names)", [] {
    return TimedMerge(kGenericPrinterName, LongNames(15u << 20, false), nullptr, kPTPageScope);
  });
  RunCase("ticket at the element budget, of the cheapest elements", [] {
    std::string body;
    // 97 features of 1,024 options make 99,328 options and 99,425 elements with the features
    // themselves; one more feature would pass 100,000.
    for (int feature = 0; feature < 97; ++feature) {
      body += "<psf:Feature name=\"psk:PageF" + std::to_string(feature) + "\">";
      for (int option = 0; option < 1024; ++option) body += "<psf:Option/>";
      body += "</psf:Feature>";
    }
    return TimedMerge(kGenericPrinterName, Ticket(body), nullptr, kPTPageScope);
  });
  RunCase("32 threads merging 4 tickets each, one of 10.5 MB", [&] {
    const std::string large = EmptyOptions(10'500'000);
    // These are the deltas; the base is always the small valid ticket. The threads share the
    // strings without a lock because they only read them.
    const std::vector<const std::string*> tickets = {&valid, &large, &valid, &valid};
    // Counted from 32 threads at once, hence atomic. If the large delta is the one ticket refused,
    // the total is 32 of the 128 merges.
    std::atomic<int> refused{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        HRESULT opened = S_OK;
        HPTPROVIDER provider = Open(kGenericPrinterName, &opened);
        for (const std::string* ticket : tickets) {
          if (Merge(provider, valid, ticket, kPTJobScope) == E_DELTA_PRINTTICKET_FORMAT) ++refused;
        }
        PTCloseProvider(provider);
      });
    }
    // All threads are joined before the clock and the counter are read, and before the locals they
    // captured by reference go away.
    for (std::thread& thread : threads) thread.join();
    char text[128];
    std::snprintf(text, sizeof text, "%8.3f s  %d of 128 merges refused", Seconds(start), refused.load());
    return Report{large.size() / 1048576.0, text};
  });

  std::printf("-- 3. a printer folder with large documents (within the budgets)\n");
  RunCase("first open, 9 more, 3 open at once", [] {
    const PrinterDirectory printers;
    size_t inputBytes = 0;
    {
      // The strings live in a block of their own, so they are freed before the resident size is
      // taken and do not count as memory held by the service.
      const std::string capabilities = LongNames(15u << 20, true);
      const std::string defaults = LongNames(15u << 20, false);
      printers.Add("Large", capabilities, defaults);
      inputBytes = capabilities.size() + defaults.size();
    }
    // Freed heap pages go back to the system first; otherwise later allocations could reuse them
    // and the growth would look smaller than it is.
    malloc_trim(0);
    const long startKb = ResidentKb();
    HRESULT hr = S_OK;
    auto start = Clock::now();
    // This provider stays open through all the timings below and is the first of the three counted
    // at the end.
    HPTPROVIDER first = Open(u"Large", &hr);
    const double firstSeconds = Seconds(start);
    // Files written less than two seconds ago are read again (not parsed) at each open:
    // their times may not yet show a change made in the same clock tick.
    start = Clock::now();
    // Each provider is closed before the next is opened, so the average covers an open and a
    // close.
    for (int i = 0; i < 9; ++i) PTCloseProvider(Open(u"Large", &hr));
    const double freshSeconds = Seconds(start) / 9;
    // A little more than the two seconds named above, so the files are old enough for the opens
    // that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    PTCloseProvider(Open(u"Large", &hr));  // reads the bytes once more; the stamps are settled after it
    start = Clock::now();
    for (int i = 0; i < 9; ++i) PTCloseProvider(Open(u"Large", &hr));
    const double settledSeconds = Seconds(start) / 9;
    HPTPROVIDER second = Open(u"Large", &hr);
    HPTPROVIDER third = Open(u"Large", &hr);
    // Trimmed once more, so that the difference shows what the three providers hold and not heap
    // left over from the earlier opens.
    malloc_trim(0);
    const long heldKb = ResidentKb() - startKb;
    PTCloseProvider(first);
    PTCloseProvider(second);
    PTCloseProvider(third);
    char text[256];
    // Every open overwrote `hr`, so the outcome printed here is that of the last one.
    std::snprintf(text, sizeof text,
                  "first %.3f s, then %.4f s, %.6f s once settled; %zu parse; 3 open hold %.1f MiB  %s", firstSeconds,
                  freshSeconds, settledSeconds, PTPrinterDocumentReads(), heldKb / 1024.0, Describe(hr).c_str());
    return Report{inputBytes / 1048576.0, text};
  });

  std::printf("-- 4. many settings (default budgets, then budgets raised tenfold)\n");
  for (bool raised : {false, true}) {
    // Each document gets two elements per feature: 50,000 for N = 25,000 and 200,000 for N =
    // 100,000. The same sizes run under both budgets, so a refusal and a full merge can be
    // compared.
    for (int n : {25'000, 50'000, 100'000}) {
      const std::string name = std::string(raised ? "raised: " : "") + "N = " + std::to_string(n) +
                               " page features, N default-ticket features";
      RunCase(name.c_str(), [&] {
        // Runs in the child, so the raised budgets do not reach the next case.
        if (raised) RaiseLimits();
        return ManySettings(n);
      });
    }
  }
  // The same input as in the next case but under the default budgets, which shows what the raised
  // option limit changes.
  RunCase("PickMany, 30,000 options against 30,000", [] { return ManyOptions(30'000, true); });
  RunCase("raised: PickMany, 30,000 named options against 30,000", [] {
    RaiseLimits();
    return ManyOptions(30'000, true);
  });
  RunCase("PickMany at the cap, 1,024 unnamed options against 1,024", [] { return ManyOptions(1024, false); });
  return 0;
}
