#pragma once

// The stream parameters of a simulated card on its chassis:
// "common/stream/port" (the TCP port of the card's stream source),
// "common/stream/pxifile" when the card offers a device file, and the
// writable "common/stream/enable": the source sends only while it is true,
// as a card does.

#include "sim/cardModel.h"
#include "sim/vrtStreamSource.h"

#include <string>

namespace sim {

// The source listens already; `device` is the path of its device ("" for
// none). The chassis must outlive the source's connections.
void addStreamCard(ParamStore& chassis, const std::string& cardDir, StreamSource& source,
                   const std::string& device = std::string(), bool enabled = false);

// Whether the card's stream is switched on.
bool streamEnabled(const ParamStore& chassis, const std::string& cardDir);

} // namespace sim
