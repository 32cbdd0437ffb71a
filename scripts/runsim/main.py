"""scripts/run-sim: the options, the build, then one road or every road."""
import os
import signal
import sys

from . import build, cuts, every, options, roads, world
from .run import Run


def _stop(signum, _frame):
    # A run told to stop ends after its clean-up (the finally blocks).
    raise SystemExit(128 + signum)


def main(argv, script):
    try:
        return _main(argv, script)
    except BrokenPipeError:
        # Its reader went away (e.g. `| head`): the clean-up has run.
        sys.stderr.close()
        return 1


def _main(argv, script):
    root = os.path.dirname(os.path.dirname(os.path.realpath(script)))
    o = options.parse(argv)
    if o.list:
        print("\n".join(roads.ROADS))
        return 0
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    build_dir = o.build
    if build_dir is None:
        try:
            build_dir = build.build(root)
        except build.BuildFailed as e:
            print("run-sim: %s" % e, file=sys.stderr)
            return 1
    if o.all:
        folder = os.path.realpath(o.world or world.new_world_path(root, "all"))
        world.link_latest(root, folder)
        return every.run_all(o, os.path.realpath(script), build_dir, folder)
    if o.cuts is not None:
        folder = os.path.realpath(o.world or world.new_world_path(root, "cuts"))
        world.link_latest(root, folder)
        return cuts.run_cuts(o, os.path.realpath(script), build_dir, root, folder)
    path = o.world or world.new_world_path(root, o.road.name)
    os.makedirs(path, exist_ok=True)
    path = os.path.realpath(path)
    world.link_latest(root, path)
    return Run(o, root, build_dir, path).run()
