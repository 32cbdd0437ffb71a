"""scripts/run-sim, scripts/run-fleet and scripts/fleet-check, in modules:
roads (the road list), options (the arguments), build, world (the layout),
standins (processes started, checked and ended), wake (the run), checks
(each road's end), timeline, report, every (--all), fleet, fleetcheck."""
