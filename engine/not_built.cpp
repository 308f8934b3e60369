// Operations whose engines are not part of this build yet.
#include <stdexcept>

#include "pipeline/chain.h"

// Throws at every call, so a chain that asks for zonal statistics fails with this message instead
// of returning results.
std::vector<ZoneResult> Chain::zonal_stats(const std::string&, const std::vector<std::string>&,
                                           int, bool) const {
  throw std::runtime_error("Not built yet: zonal statistics");
}

// Throws at every call; a stack chain's temporal reduction never yields a chain.
std::shared_ptr<Chain> StackChain::temporal(const std::string&, int, int, const std::string&,
                                            const std::vector<float>&) const {
  throw std::runtime_error("Not built yet: temporal reduction");
}
