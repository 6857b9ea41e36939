// JobSession: the pipeline's side of one job: the printer, the job's properties, the
// communicator and the manager control that a filter is initialised with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/FilterRun.h"
#include "host/memory/Communicator.h"
#include "host/memory/ManagerControl.h"
#include "host/memory/ProgressReport.h"
#include "host/memory/PropertyBag.h"
#include "host/cli/TrackingReader.h"
#include "platform/printticket/PrintTicket.h"

namespace host::cli {

struct PrinterChoice {
  std::string printer = "Generic XPS Printer";
  // The Print Ticket service's printer directory; unset leaves the service's own setting.
  // That setting is the process's, and the filter's own provider reads it when the job
  // starts: jobs run at once in one process must all name the same directory.
  std::optional<std::filesystem::path> printerDirectory;
  // The user's own ticket, as a file or as the ticket itself (which wins); neither means
  // the printer's default ticket.
  std::optional<std::filesystem::path> userTicket;
  std::optional<std::string> userTicketText;
  // The user the job belongs to and its number, as a spooler knows them; unset (or an
  // empty name): the user running the host and the host's process id.
  std::optional<std::string> jobUser;
  std::optional<ULONG> jobId;
};

// The bag holds PrinterName, PerUserPrintTicket (a read-stream factory over the user's
// ticket), UserSecurityToken (a token for the user running the host), PrintJobId,
// PrinterHandle (the Print Ticket provider opened for the printer) and ProgressReport.
// The communicator hands out a TrackingReader over `reader`, and `writer`.
class JobSession {
 public:
  // Throws HostError for an unknown printer, a printer whose files are bad, a user
  // ticket that cannot be read, or a user token that cannot be made.
  JobSession(const PrinterChoice& choice, IXpsDocumentProvider* reader, IXpsDocumentConsumer* writer);
  ~JobSession();
  JobSession(const JobSession&) = delete;
  JobSession& operator=(const JobSession&) = delete;

  PipelineConnections Connections() const;
  // The last part the filter took from the reader, or empty.
  std::string LastPart() const { return reader_->LastPart(); }
  // The reasons the filter gave when it asked the pipeline to end the job, in order.
  std::vector<HRESULT> ShutdownReasons() const { return control_->ShutdownReasons(); }
  const std::string& UserTicket() const { return userTicket_; }
  const std::string& UserName() const { return userName_; }

 private:
  std::string userTicket_;
  std::string userName_;
  HANDLE token_ = nullptr;
  HPTPROVIDER provider_ = nullptr;
  memory::Ref<TrackingReader> reader_;
  memory::Ref<memory::PropertyBag> bag_;
  memory::Ref<memory::ProgressReport> progress_;
  memory::Ref<memory::ManagerControl> control_;
  memory::Ref<memory::Communicator> communicator_;
};

// What the Print Ticket service makes of `base` merged with `delta` (may be null) at
// `scope`. Throws HostError with the service's code.
std::string MergeAndValidate(HPTPROVIDER provider, const std::string& base, const std::string* delta,
                             EPrintTicketScope scope);
// The printer's default ticket, as the Print Ticket service completes an empty ticket at
// job scope for it. Throws HostError.
std::string PrinterDefaultTicket(HPTPROVIDER provider);

}  // namespace host::cli
