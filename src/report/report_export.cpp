#include "report/report_export.h"

namespace quorvel {

CommandResult export_report(App&, std::stop_token) {
  return std::unexpected("export_report: noch nicht gebaut");
}

}  // namespace quorvel
