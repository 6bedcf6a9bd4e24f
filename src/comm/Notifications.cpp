#include "comm/Notifications.h"

namespace qencom::comm {
namespace {

namespace pf = platform;

constexpr uint32_t kReportedErrors = pf::kErrOverrun | pf::kErrRxParity | pf::kErrFrame;

intptr_t ErrorParam(uint32_t errors) {
  return static_cast<intptr_t>(errors);
}

}  // namespace

uint32_t ReportedErrors(uint32_t errors) {
  return errors & kReportedErrors;
}

void ReportErrors(const pf::WindowHandle& window, uint32_t errors) {
  const uint32_t reported = ReportedErrors(errors);
  if (reported != 0) pf::SendWindowMessage(window, {WM_COMM_ERROR, 0, ErrorParam(reported)});
}

void ReportErrorsTo(const pf::SerialPortRef& port, const pf::WindowHandle& window) {
  uint32_t errors = 0, waiting = 0;
  port->ClearError(errors, waiting);
  ReportErrors(window, errors);
}

void ReportLineEvent(const pf::WindowHandle& window, uint32_t errors, uint32_t events) {
  ReportErrors(window, errors);
  if (events & pf::kEvBreak)
    pf::SendWindowMessage(window, {WM_COMM_BREAK, 0, static_cast<intptr_t>(events)});
  if (events & pf::kEvRxChar) pf::SendWindowMessage(window, {WM_COMM_RECEIVE, 0, 0});
}

}  // namespace qencom::comm
