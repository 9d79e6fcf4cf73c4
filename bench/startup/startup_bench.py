#!/usr/bin/python3
"""Start-up figures of the application, measured through the two-instance harness: a fresh profile's
process start to the first drawn frame of its window (the role screen), to the role screen readable over
the accessibility bus, and, after the camera and the viewer pair, to the first live frame on the viewer.
Each run starts everything anew (fresh profiles, keychains, service); the figures are medians.

  startup_bench.py --app <quillfence> --service <qf-control-plane-service> [--runs N] [--output <folder>]

Figures worth comparing come from an optimised build: after `scripts/run --local` (or `cmake --preset local`
and a build of quillfence and qf-control-plane-service),
  bench/startup/startup_bench.py --app build/local/src/app/quillfence \
      --service build/local/tests/support/control_plane_service/qf-control-plane-service
The `startup_bench` target of a `dev` build runs it on that build's binaries, whose sanitizers slow start-up
several times over."""

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

import two_instances  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--output", default=os.path.join(tempfile.gettempdir(), "qf-startup-bench"))
    arguments = parser.parse_args()
    samples = {}
    outcomes = []
    for index in range(arguments.runs):
        timings = os.path.join(arguments.output + "-timings-%d.json" % index)
        outcome = two_instances.run_once(arguments.app, arguments.service,
                                         os.path.join(arguments.output, "run-%d" % index), timings)
        outcomes.append(outcome)
        with open(timings) as source:
            for name, value in json.load(source).items():
                samples.setdefault(name, []).append(value)
        os.remove(timings)
    for name in sorted(samples):
        values = samples[name]
        print("%-28s median %7.3f s   min %7.3f s   max %7.3f s   (%d runs)" %
              (name, statistics.median(values), min(values), max(values), len(values)))
    if "paired_to_live_frame_s" not in samples:
        print("paired_to_live_frame_s       not measured: the runs ended before live view (outcomes %s)" % outcomes)
    return 0 if all(outcome in (0, two_instances.SKIP) for outcome in outcomes) else 1


if __name__ == "__main__":
    sys.exit(main())
