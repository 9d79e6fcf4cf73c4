#!/usr/bin/python3
"""The roads' own network (instances.enter_own_network and Instances.network): two runs side by side each
listen on the same fixed loopback port, which the machine's own loopback does not reach; nftables rules and
a token-bucket queue discipline a run adds hold on its loopback only; a run told to share the machine's
loopback changes nothing, and one told to have its own network where the machine allows none fails at its
start. As root, the user-namespace path an unprivileged user takes is run too, under another uid.
Run: own_network_test.py (exit 0 passes, 77 skips where the machine allows no network namespace)."""

import ctypes
import json
import os
import socket
import subprocess
import sys
import unittest
import unittest.mock

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import instances  # noqa: E402

SKIP = 77
NOBODY = 65534
PR_SET_DUMPABLE = 4


def in_child(body, uid=None):
    """Runs `body()` in a forked child (so this process keeps its own network) and returns what it returned
    (JSON), or raises what it raised, as text."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        try:
            if uid is not None:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
                # A process that changed its uid is not dumpable, so its /proc files stay root's: one started
                # as that user is, and writes its user namespace's maps there.
                ctypes.CDLL(None, use_errno=True).prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)
            answer = {"value": body()}
        except BaseException as failure:  # noqa: BLE001 - handed to the parent
            answer = {"error": "%s: %s" % (type(failure).__name__, failure)}
        with os.fdopen(write_end, "w") as out:
            json.dump(answer, out)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    os.waitpid(child, 0)
    answer = json.loads(text)
    if "error" in answer:
        raise AssertionError(answer["error"])
    return answer["value"]


def held_port():
    """A loopback port this process listens on, and its listener."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    return listener.getsockname()[1], listener


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def run_instances(environment):
    """Instances made under `environment` (QF_E2E_NETWORK) and stopped at once (nothing was started; its folder
    is gone), and whether it has a network of its own; raises its StartFailure."""
    with unittest.mock.patch.dict(os.environ, environment):
        run = instances.Instances("/bin/true", "/bin/true", "/tmp")
    try:
        return run, run.own_network
    finally:
        run.stop()


def listen_and_filter(port):
    """In a run's own network: listens on `port` (the machine's loopback holds it too), connects to it, then
    rejects it with an nft rule and shapes the loopback with a token bucket; what each look found."""
    run, own = run_instances({instances.NETWORK: "own"})
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", port))
        listener.listen(4)
        before = connects(port)
        run.network("nft", "-f", "-", stdin="table inet road {\n chain out {\n  type filter hook output priority 0;\n"
                                              "  tcp dport %d reject with tcp reset\n }\n}\n" % port)
        after = connects(port)
    run.network("tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8mbit", "burst", "64kb", "latency", "50ms")
    shaped = run.network("tc", "qdisc", "show", "dev", "lo")
    return {"own": own, "uid": os.getuid(), "before": before, "after": after, "shaped": "tbf" in shaped}


class OwnNetworkTest(unittest.TestCase):
    def test_runs_side_by_side_on_the_same_port_each_change_only_its_own_loopback(self):
        port, listener = held_port()
        with listener:
            for uid in (None, NOBODY) if os.getuid() == 0 else (None,):
                with self.subTest(uid=uid):
                    first = in_child(lambda: listen_and_filter(port), uid)
                    second = in_child(lambda: listen_and_filter(port), uid)
                    for seen in (first, second):
                        self.assertEqual(seen, {"own": True, "uid": 0, "before": True, "after": False,
                                                "shaped": True})
                    # The machine's loopback kept its listener, unfiltered and unshaped.
                    self.assertTrue(connects(port))
                    shown = subprocess.run(["tc", "qdisc", "show", "dev", "lo"], capture_output=True, check=True)
                    self.assertNotIn(b"tbf", shown.stdout)

    def test_a_run_told_to_share_the_machine_loopback_changes_nothing(self):
        def shared():
            run, own = run_instances({instances.NETWORK: "shared"})
            try:
                run.network("tc", "qdisc", "show", "dev", "lo")
            except instances.StartFailure as failure:
                return [own, str(failure)]
            return [own, "changed"]

        own, refusal = in_child(shared)
        self.assertFalse(own)
        self.assertIn("no network of its own", refusal)

    def test_where_the_machine_allows_no_namespace(self):
        def denied(wanted):
            def body():
                with unittest.mock.patch.object(instances, "_unshare", return_value=False):
                    try:
                        return run_instances({instances.NETWORK: wanted})[1]
                    except instances.StartFailure as failure:
                        return str(failure)
            return body

        # By hand (nothing said) the run takes the machine's loopback; told by ctest that it has its own, it fails
        # rather than meet another run on the same port.
        self.assertIs(in_child(denied("")), False)
        self.assertIn("allows no network namespace", in_child(denied("own")))
        self.assertIn("expected own or shared", in_child(denied("ours")))

    def test_a_network_change_runs_only_nft_tc_or_ip(self):
        def body():
            run, _ = run_instances({instances.NETWORK: "own"})
            try:
                run.network("sh", "-c", "true")
            except instances.StartFailure as failure:
                return str(failure)
            return "ran"

        self.assertIn("runs nft, tc or ip", in_child(body))


if __name__ == "__main__":
    if subprocess.run([sys.executable, "-B", instances.__file__, "--own-network"], check=False).returncode != 0:
        print("SKIP: this machine allows no network namespace")
        sys.exit(SKIP)
    unittest.main()
