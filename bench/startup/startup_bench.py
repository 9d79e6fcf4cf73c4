#!/usr/bin/python3
"""Start-up figures of the application beside a bare Qt window, measured through the two-instance harness.

Each round runs in a process of its own (the accessibility client connects once per process, to the bus of
the round that started it) with everything started anew: the display, the buses, fresh profiles (so
GStreamer scans its plugins as on a first start), keychains and the local service. In the same round, under
the same display, it measures
  - baseline_first_frame_s: a bare Qt window (the role question and two buttons) from its launch to its
    first drawn frame, and baseline_role_screen_s to its question readable over the accessibility bus,
    looked up as the application's is;
  - camera_/viewer_first_frame_s: the application from its launch to the first drawn frame of its window
    (the role screen), and camera_/viewer_role_screen_s to the role screen readable over the accessibility
    bus;
and each application figure's ratio_to_baseline is that round's figure over that round's baseline figure
of the same kind (first frame over first frame, readable over readable), so both sides do the same work.
Every figure counts from the launch of its process. The figures printed are the rounds' medians.

  startup_bench.py --app <quillfence> --baseline <qf-bare-window> --service <qf-control-plane-service>
                   [--service-port N] [--runs N] [--output <folder>]

Figures worth comparing come from an optimised build (build/release, `--target startup_bench`); the `dev`
build's sanitizers slow start-up several times over. The live figures (pairing to the first live frame)
come from `tests/e2e/two_instances.py --timings <file>`."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e")
FIRST_FRAME_TIMEOUT = 60  # seconds


def bare_window_figures(run, baseline, accessibility, question):
    """Seconds from the bare window's launch to its first drawn frame, and to its question readable over
    the accessibility bus, under the round's display. It starts as the application does (a profile of its
    own with a session bus that names the accessibility bus), so both find the bus the same way."""
    instances = run.instances
    application = instances.app
    instances.app = os.path.realpath(baseline)
    try:
        process = instances.start_app("baseline")
    finally:
        instances.app = application
    launched = instances.launched["baseline"]
    try:
        # Watched as the application's window is, then read over the bus as its role screen is
        # (two_instances.Run.start).
        first_frame = run.wait_first_frame("baseline", launched)
        app = accessibility.Application(process.pid, "baseline")
        app.find_root(FIRST_FRAME_TIMEOUT)
        if app.wait_for(FIRST_FRAME_TIMEOUT, "the question", role="label", name=question) is None:
            raise RuntimeError("the bare window's question was not readable over the accessibility bus")
        return first_frame, time.monotonic() - launched
    finally:
        instances.kill_app("baseline")


def one_round(arguments):
    """One round in this process: the baseline, then the camera and the viewer up to their role screens."""
    sys.path.insert(0, HARNESS)
    import accessibility  # noqa: E402
    import instances  # noqa: E402
    import two_instances  # noqa: E402

    instances.SERVICE_PORT = arguments.service_port
    os.makedirs(arguments.output, exist_ok=True)
    run = two_instances.Run(arguments.app, arguments.service, arguments.output)
    try:
        run.instances.start_shared()
        accessibility.start()
        first_frame, readable = bare_window_figures(run, arguments.baseline, accessibility, two_instances.ROLE_QUESTION)
        timings = {"baseline_first_frame_s": round(first_frame, 3), "baseline_role_screen_s": round(readable, 3)}
        run.instances.start_shared = lambda: None  # started above: the applications run under the same display
        run.start()
        timings.update(run.timings)
    finally:
        run.instances.stop()
    for name in [name for name in timings if name.endswith(("_first_frame_s", "_role_screen_s"))]:
        if not name.startswith("baseline_"):
            kind = "first_frame_s" if name.endswith("_first_frame_s") else "role_screen_s"
            timings[name[:-2] + "_ratio_to_baseline"] = round(timings[name] / timings["baseline_" + kind], 2)
    with open(arguments.round, "w") as out:
        json.dump(timings, out)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--service-port", type=int, default=None,
                        help="the port the build's development server URL names")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QF_STARTUP_BENCH_RUNS", "3")))
    parser.add_argument("--output", default=os.path.join(tempfile.gettempdir(), "qf-startup-bench"))
    parser.add_argument("--round", help=argparse.SUPPRESS)  # the timings file of one round run in this process
    arguments = parser.parse_args()
    if arguments.round:
        return one_round(arguments)
    samples = {}
    failed = 0
    for index in range(arguments.runs):
        timings = os.path.join(arguments.output + "-timings-%d.json" % index)
        command = [sys.executable, "-B", os.path.abspath(__file__), "--app", arguments.app, "--baseline",
                   arguments.baseline, "--service", arguments.service, "--output",
                   os.path.join(arguments.output, "run-%d" % index), "--round", timings]
        if arguments.service_port is not None:
            command += ["--service-port", str(arguments.service_port)]
        if subprocess.run(command, check=False).returncode != 0 or not os.path.exists(timings):
            failed += 1
            continue
        with open(timings) as source:
            for name, value in json.load(source).items():
                if isinstance(value, (int, float)):
                    samples.setdefault(name, []).append(value)
        os.remove(timings)
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    for name in sorted(samples):
        values = samples[name]
        unit = "" if name.endswith("_ratio_to_baseline") else " s"
        print("%-40s median %7.3f%s   min %7.3f%s   max %7.3f%s   (%d runs)" %
              (name, statistics.median(values), unit, min(values), unit, max(values), unit, len(values)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
