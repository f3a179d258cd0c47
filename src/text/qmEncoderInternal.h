// Helpers the encoder's method units share; not part of the public interface.

#pragma once

#include <cstddef>

#include "text/qmStream.h"

namespace qm {

// Reserves room for the output when the destination is our own memory stream.
void ReserveOutput(TqmStream& destination, size_t extra);

}  // namespace qm
