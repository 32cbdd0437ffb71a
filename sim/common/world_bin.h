// The world's program folder: "<device root>/var/sim/bin", the only PATH
// the platform gives the children of a host build (platform::world_bin_dir).
// It holds links to the stand-ins of the simulated world and to a fixed
// list of harmless programs of the host; never to a host program that
// changes the device (platform::device_changing_program).
#pragma once

#include <string>
#include <vector>

namespace simworld {

// Creates <device_root>/var/sim/bin and links into it every executable of
// the given stand-in folders (their links and emulator launchers are linked
// as they are, so argv[0] keeps the program's name) and the harmless host
// programs found on the host's PATH. A stand-in wins over a host program of
// the same name; a later folder over an earlier one. Returns false (with
// the reason in *err) when a folder is missing, a link cannot be made, or
// the device root is refused (mark_device_root).
bool lay_out_bin(const std::string& device_root, const std::vector<std::string>& standin_dirs,
                 std::string* err = nullptr);

// Makes `device_root` a device root of a world: writes the world marker
// (platform::kWorldMarker) into it when it lies inside a world or holds
// nothing yet (see simworld::mark_world), and first into SIM_WORLD when the
// root is one of its folders. False with the reason in *err for the host's
// "/" or a folder of the host's own. lay_out_bin calls it first.
bool mark_device_root(const std::string& device_root, std::string* err = nullptr);

// The harmless host programs a world gets.
const std::vector<std::string>& host_programs();

}  // namespace simworld
