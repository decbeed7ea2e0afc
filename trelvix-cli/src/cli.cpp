// Command-line grammar (being written).
#include "args.hpp"

namespace trelvix::cli {

ParseResult parse_command_line(int, const char* const*) { return ParseExit{2, "", "usage: trelvix <command>\n"}; }

probes::ping::PingConfig PingArgs::to_config() const { return {}; }
probes::arping::ArpingConfig ArpingArgs::to_config() const { return {}; }

} // namespace trelvix::cli
