// Deliberate crossings on the world's broker, for the fleet's checks: a
// camera's certificate tries another camera's topics and wildcards, and
// each attempt must be refused by the broker's ACL.
#pragma once

#include <string>

namespace simcloud {

// Connects to the broker of the cloud folder `dir` (port in DIR/mqtt_port)
// with the certificate DIR/camera-<thing>.crt under a client id of its own,
// then tries: publishing to "up/production/<other>" and
// "down/production/<other>" (each must show as denied in
// DIR/mosquitto.log), and subscribing to "down/production/<other>",
// "down/production/#", "up/production/+" and "#" (nothing of another
// camera may arrive while it listens for `listen_ms`; meanwhile the cloud's
// certificate, when DIR holds it, publishes to
// "down/production/<other>/crossing", which the wildcards would bring). Prints one line per
// crossing ("refused: ..." or "CROSSED: ...") to stdout. 0 when every
// crossing was refused, 1 when one got through, 2 when the probe could not
// run (the reason on stderr).
int probe_crossings(const std::string& dir, const std::string& thing, const std::string& other, int listen_ms);

}  // namespace simcloud
