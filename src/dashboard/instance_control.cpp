#include "dashboard/instance_control.h"

namespace quorvel {

CommandResult start_vastai(App&, std::stop_token) {
  return std::unexpected("start_vastai: noch nicht gebaut");
}
CommandResult stop_vastai(App&, std::stop_token) {
  return std::unexpected("stop_vastai: noch nicht gebaut");
}

}  // namespace quorvel
