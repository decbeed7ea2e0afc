// ping's statistics: the shared running sums (common/stats.hpp), under the
// name ping's engine uses.
#pragma once

#include "common/stats.hpp"

namespace trelvix::probes::ping {
using probes::SummaryAccumulator;
} // namespace trelvix::probes::ping
