// JobContext: what one run shares between the dispatch loop and the part handlers, with
// the Print Ticket provider opened for the job's printer.
#pragma once

#include <atomic>

#include "common/ComPtr.h"
#include "pipeline/DocumentFlow.h"
#include "platform/printticket/PrintTicket.h"
#include "processing/IPipelineProperties.h"
#include "processing/TicketCache.h"

// A plain record, one per run, made and ended by StartOperation. Creation reads the
// user's token and the printer name and opens the provider while impersonating the
// user; End closes the provider the same way and releases every member.
class JobContext {
 public:
  // Raises hr_error (std::bad_alloc only before any property is read). A failed creation
  // releases what it took; no provider is left open by a failure of the open itself.
  explicit JobContext(IPipelineProperties* properties);
  // Ends the context if End was not called; a failure to end is dropped then, since the
  // way out already carries one (or the run is being torn down).
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  // Closes the provider under impersonation, then releases writer, reader, the ticket
  // cache and properties, in that order, whatever the close gave. Raises hr_error when
  // the close or the impersonation failed. Only the first call does anything.
  void End();

  // Fields in declaration order; their owners and users are the run's steps.
  ComPtr<IPipelineProperties> properties;
  HPTPROVIDER ticketProvider = nullptr;
  // Borrowed from the pipeline; never closed here.
  HANDLE userToken = nullptr;
  // The number the next validated ticket part takes.
  LONG nextTicketNumber = 1;
  TicketCache ticketCache;
  ComPtr<IXpsDocumentProvider> reader;
  ComPtr<IXpsDocumentConsumer> writer;
  // The filter's flag, written by ShutdownOperation on any thread; null reads as unset.
  const std::atomic<LONG>* shutdownRequested = nullptr;

 private:
  bool ended = false;
};
