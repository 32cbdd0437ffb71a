/*
 * Routes checksum requests to whichever provider is bound, with the link's own byte-sum provider
 * installed by checksum_bind. Until one is bound, computing yields kTarnlibNoChecksum and
 * verifying fails.
 */
#include <atomic>

#include "protocol/link_frame.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

std::atomic<const tarnlib_checksumProvider*> g_provider{nullptr};

bool link_ready() { return true; }
// The link checksum: the byte sum negated, low 8 bits (high byte 0).
std::uint16_t link_compute(const std::uint8_t* buffer, std::size_t length) { return zel_checksum(buffer, length); }

const tarnlib_checksumProvider kLinkChecksum{link_ready, link_compute};

}  // namespace

void tarnlib_setChecksum(const tarnlib_checksumProvider* provider) { g_provider.store(provider); }

void checksum_bind() { tarnlib_setChecksum(&kLinkChecksum); }

std::uint16_t tarnlib_checksum(const std::uint8_t* buffer, std::size_t length) {
  // Loaded once, so the tests and the call below use the same provider even if another is bound
  // meanwhile.
  const tarnlib_checksumProvider* p = g_provider.load();
  if (buffer == nullptr || length == 0 || p == nullptr || p->ready == nullptr || p->compute == nullptr ||
      !p->ready()) {
    return kTarnlibNoChecksum;
  }
  return p->compute(buffer, length);
}

bool tarnlib_verifyChecksum(const std::uint8_t* buffer, std::size_t length, std::uint16_t expected) {
  // Without the first test, a failed computation would match an expected 0xFFFF.
  return expected != kTarnlibNoChecksum && tarnlib_checksum(buffer, length) == expected;
}
