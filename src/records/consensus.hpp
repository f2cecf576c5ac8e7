// ConsensusEngine: the settings of a consensus check over several sources. A holder only: nothing
// reads the settings yet, and they are stored exactly as given.
#pragma once

#include <cstdint>

namespace vorl {

struct ConsensusEngine {
  std::uint64_t required_sources = 3;
  double tolerance = 0.1;

  // kBackend is the one word the engine's representation shows.
  static constexpr const char* kBackend = "local";
};

}  // namespace vorl
