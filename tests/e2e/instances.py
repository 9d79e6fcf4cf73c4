"""Two application instances on one machine, as `scripts/run --local` starts them: one local control-plane
service, and per profile its own home and XDG folders and its own keychain (a private D-Bus session with
gnome-keyring). Here they share a private Xvfb and one accessibility bus, so that a test can drive both
from outside. Everything started is tagged in its environment; stop() ends it all and removes every
temporary folder, and leftovers() names any process that outlived it.

A run starts in a network namespace of its own where the machine allows it (as root, or through a user
namespace for anyone else), with only its loopback, brought up: its local service, relay and applications
listen on the same fixed ports as every other run's, which cannot reach them, so runs go side by side. Its
road may add nftables rules and traffic-control queue disciplines there (Instances.network), which end
with the run. Where the machine allows none, the run uses the machine's loopback and ctest runs the roads
one at a time. QF_E2E_NETWORK says which: "own" (ctest found namespaces usable, so a run that cannot have
one fails), "shared" (the machine's loopback), unset (its own where it can; the machine's otherwise).

Run on its own, `instances.py --own-network` exits 0 when a run here can have a network of its own."""

import ctypes
import os
import random
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import x11_screen

SERVICE_PORT = 48443  # the development build's server URL names this port
SCREEN_WIDTH = 2240
SCREEN_HEIGHT = 800
TAG = "QF_E2E_RUN"
NETWORK = "QF_E2E_NETWORK"
_HERE = os.path.dirname(os.path.abspath(__file__))

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>{kind}</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy>
<limit name="max_replies_per_connection">50000</limit></busconfig>
"""


class StartFailure(Exception):
    pass


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _answers_stun(port):
    """A STUN binding request (RFC 8489 section 5) answered by a binding success."""
    transaction = secrets.token_bytes(12)
    request = struct.pack(">HHI", 0x0001, 0, 0x2112A442) + transaction
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(0.3)
        probe.sendto(request, ("127.0.0.1", port))
        try:
            reply = probe.recv(2048)
        except OSError:
            return False
    return len(reply) >= 20 and reply[:2] == b"\x01\x01" and reply[8:20] == transaction


_CLONE_NEWNET = 0x40000000
_CLONE_NEWUSER = 0x10000000
_in_own_network = False


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.unshare(ctypes.c_int(flags)) == 0


def enter_own_network():
    """Moves this process, and every process it starts from then on, into a network namespace of its own
    whose loopback is up. As root that is a namespace alone; anyone else gets a user namespace around it, in
    which they are root (as `unshare -rn` does), so the road can still change its own network. True once
    inside (a second call stays in the first); False when the machine allows neither, leaving the process
    where it was."""
    global _in_own_network
    if _in_own_network:
        return True
    if not _unshare(_CLONE_NEWNET):
        uid, gid = os.getuid(), os.getgid()
        # One thread only (a user namespace needs it), before anything has been started.
        if not _unshare(_CLONE_NEWUSER | _CLONE_NEWNET):
            return False
        for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
            with open("/proc/self/" + name, "w") as out:
                out.write(text)
    _in_own_network = True
    up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, check=False, timeout=30)
    if up.returncode != 0:
        raise StartFailure("the run's own loopback did not come up: " + up.stderr.decode(errors="replace").strip())
    return True


def _network_for_run():
    """True when this run has a network of its own (see the module's text for QF_E2E_NETWORK)."""
    wanted = os.environ.get(NETWORK, "")
    if wanted == "shared":
        return False
    if wanted not in ("", "own"):
        raise StartFailure("%s=%s: expected own or shared" % (NETWORK, wanted))
    if enter_own_network():
        return True
    if wanted == "own":
        raise StartFailure("this run was to have a network of its own, and the machine allows no network namespace")
    return False


def _alive(process):
    return process is not None and process.poll() is None


def _wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Instances:
    def __init__(self, app, service, output):
        self.own_network = _network_for_run()
        self.app = os.path.realpath(app)
        self.service_binary = service
        self.output = output
        self.root = tempfile.mkdtemp(prefix="qf-e2e-")
        os.chmod(self.root, 0o700)
        self.processes = []  # (label, Popen), in start order
        self.apps = {}  # profile -> Popen
        self.app_envs = {}  # profile -> the environment its application runs with
        self.app_extra_env = {}  # what a road adds to every application's environment
        self.launched = {}  # profile -> time.monotonic() just before its application was started
        self.display = None
        self.a11y_address = None
        self.service = None
        self.ca = os.path.join(self.root, "service-ca.pem")
        self.base_env = {key: value for key, value in os.environ.items()
                         if not key.startswith(("QT_", "DBUS_", "XDG_", "AT_SPI", "DISPLAY", "WAYLAND"))}
        self.base_env[TAG] = self.root

    # Starting -----------------------------------------------------------------------------------------

    def _spawn(self, label, arguments, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=None):
        process = subprocess.Popen(arguments, env=env, stdout=stdout, stderr=stderr,
                                   stdin=stdin if stdin is not None else subprocess.DEVNULL, start_new_session=True)
        self.processes.append((label, process))
        return process

    def _start_bus(self, label, folder, kind):
        socket = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as out:
            out.write(_BUS_CONFIG.format(kind=kind, socket=socket))
        self._spawn(label, ["dbus-daemon", "--config-file=" + config, "--nofork", "--nosyslog"],
                    dict(self.base_env))
        if not _wait_until(lambda: os.path.exists(socket), 30):
            raise StartFailure("%s did not start" % label)
        return "unix:path=" + socket

    def start_shared(self):
        """Xvfb, the accessibility bus with its registry, and the local control-plane service."""
        self.display = x11_screen.XDisplay(SCREEN_WIDTH, SCREEN_HEIGHT)
        a11y = os.path.join(self.root, "a11y")
        os.makedirs(a11y, mode=0o700)
        self.a11y_address = self._start_bus("accessibility bus", a11y, "custom")
        registry_env = dict(self.base_env, AT_SPI_BUS_ADDRESS=self.a11y_address,
                            DBUS_SESSION_BUS_ADDRESS=self.a11y_address, **self.display.env())
        self._spawn("accessibility registry", ["/usr/libexec/at-spi2-registryd"], registry_env)
        os.environ["AT_SPI_BUS_ADDRESS"] = self.a11y_address
        os.environ["DISPLAY"] = self.display.name

        self.turn = self._start_turn_relay()
        self._start_service("wb")

    def _start_service(self, mode):
        """The local service over its state folder, which it keeps across restarts as a server keeps its
        records."""
        turn_url, secret_file = self.turn
        service_out = open(os.path.join(self.root, "service.out"), "wb")
        self.service = self._spawn("local service",
                                   [self.service_binary, "--turn-url=" + turn_url, "--turn-secret-file=" + secret_file,
                                    "--state-dir=" + os.path.join(self.root, "service-state"), "--faults-from-stdin",
                                    str(SERVICE_PORT), self.ca],
                                   dict(self.base_env), stdout=service_out,
                                   stderr=open(os.path.join(self.output, "service.err"), mode), stdin=subprocess.PIPE)
        service_out.close()

        def listening():
            with open(os.path.join(self.root, "service.out"), "rb") as out:
                return b"origin=" in out.read()

        if not _wait_until(lambda: listening() or not _alive(self.service), 60) or not listening():
            raise StartFailure("the local control-plane service did not start on 127.0.0.1:%d "
                               "(is another local run using the port?)" % SERVICE_PORT)

    def restart_service(self):
        """Stops the local service as the last instance's end stops it, and starts it again on its kept
        state; its certificate authority is made again, so applications started after it trust it."""
        self.service.stdin.close()
        os.killpg(self.service.pid, signal.SIGTERM)
        self.service.wait(timeout=30)
        self.processes = [(label, process) for label, process in self.processes if process is not self.service]
        os.remove(self.ca)
        self._start_service("ab")

    def network(self, *arguments, stdin=None):
        """Runs `nft`, `tc` or `ip` with the arguments (and `stdin`, text, as its input: an nft ruleset) in the
        run's own network, e.g. network("tc", "qdisc", "add", "dev", "lo", "root", "tbf", ...): what it adds
        reaches this run's loopback only and ends with the run. A run on the machine's loopback changes none."""
        if not self.own_network:
            raise StartFailure("the run has no network of its own to change (%s=shared, or no namespace here)"
                               % NETWORK)
        if not arguments or arguments[0] not in ("nft", "tc", "ip"):
            raise StartFailure("network() runs nft, tc or ip, not %r" % (arguments[:1],))
        done = subprocess.run(list(arguments), input=stdin.encode() if stdin is not None else None,
                              capture_output=True, check=False, timeout=30)
        if done.returncode != 0:
            raise StartFailure("%s failed: %s" % (" ".join(arguments), done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode(errors="replace")

    def arm_service_fault(self, kind, path, timeout=30):
        """Makes the local service fail the next request of `path` in the way `kind` names (dropBeforeCommit,
        dropAfterCommit, stallBody, dropMidBody); returns once the service has armed it."""
        self._tell_service("%s %s" % (kind, path), timeout)

    def expire_camera_tokens(self, timeout=30):
        """Ends every camera token the local service has issued, as the passing of their lifetime does at
        the service; returns once the service has done it."""
        self._tell_service("expireCameraTokens", timeout)

    def _tell_service(self, line, timeout):
        """Writes one line to the service and waits for its answer (the same line may be told again)."""
        answer = ("fault=" + line + "\n").encode()

        def answers():
            with open(os.path.join(self.root, "service.out"), "rb") as out:
                return out.read().count(answer)

        before = answers()
        self.service.stdin.write((line + "\n").encode())
        self.service.stdin.flush()

        def armed():
            return answers() > before

        if not _wait_until(lambda: armed() or not _alive(self.service), timeout) or not armed():
            raise StartFailure("the local service did not arm the fault %s" % line)

    def _start_turn_relay(self):
        """coturn on a free loopback UDP port with a REST-style shared secret, answering STUN before the
        service that hands out its leases starts."""
        folder = os.path.join(self.root, "turn")
        os.makedirs(folder, mode=0o700)
        secret = secrets.token_hex(32)
        secret_file = os.path.join(folder, "secret")
        with open(secret_file, "w") as out:
            out.write(secret)
        for _ in range(5):
            port = _free_udp_port()
            relay_low = random.randint(40000, 59800)
            relay = self._spawn("turn relay", [
                "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                "--listening-port=%d" % port, "--min-port=%d" % relay_low, "--max-port=%d" % (relay_low + 200),
                "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=quillfence.test", "--no-tls",
                "--no-dtls", "--no-tcp-relay", "--no-cli", "--allow-loopback-peers", "--no-stdout-log",
                "--log-file=" + os.path.join(folder, "turn.log"), "--simple-log",
                "--pidfile=" + os.path.join(folder, "turn.pid"), "--db=" + os.path.join(folder, "turn.db")],
                dict(self.base_env))
            if _wait_until(lambda: _answers_stun(port) or not _alive(relay), 20, 0.2) and _alive(relay):
                return "turn:127.0.0.1:%d" % port, secret_file
            relay.kill()
            relay.wait()
        raise StartFailure("the TURN relay did not start on 127.0.0.1")

    def start_app(self, profile):
        """The profile's bus and unlocked keychain, then the application with no arguments."""
        home = os.path.join(self.root, profile)
        folders = {name: os.path.join(home, name) for name in ("run", "data", "config", "cache")}
        for folder in folders.values():
            os.makedirs(folder, mode=0o700)
        os.chmod(home, 0o700)
        # This machine has no sound card, where a desktop has a sound server: the profile's default sound
        # device is ALSA's null device, so received audio plays to it rather than failing in the library.
        with open(os.path.join(home, ".asoundrc"), "w") as out:
            out.write("pcm.!default { type null }\n")
        bus = self._start_bus(profile + " session bus", folders["run"], "session")
        env = dict(self.base_env, HOME=home, XDG_RUNTIME_DIR=folders["run"], XDG_DATA_HOME=folders["data"],
                   XDG_CONFIG_HOME=folders["config"], XDG_CACHE_HOME=folders["cache"],
                   DBUS_SESSION_BUS_ADDRESS=bus)
        keyring = self._spawn(profile + " keychain",
                              ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env,
                              stdin=subprocess.PIPE)
        keyring.stdin.write(("quillfence-e2e-" + profile).encode())
        keyring.stdin.close()

        announcer = self._spawn(profile + " accessibility bus name",
                                [sys.executable, os.path.join(_HERE, "accessibility_bus_name.py"), bus,
                                 self.a11y_address], env)

        def owned(name):
            reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                    "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                   env=env, capture_output=True, check=False, timeout=30)
            return b"boolean true" in reply.stdout

        for name, process, what in (("org.freedesktop.secrets", keyring, "keychain"),
                                    ("org.a11y.Bus", announcer, "accessibility bus name")):
            if not _wait_until(lambda: owned(name) or not _alive(process), 30, 0.2) or not owned(name):
                raise StartFailure("the %s %s did not start" % (profile, what))

        # The toolkit finds the accessibility bus through org.a11y.Bus on its session bus, as on a desktop.
        app_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QF_LOCAL_SERVICE_CA=self.ca,
                       **self.display.env(), **self.app_extra_env)
        app_env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
        self.app_envs[profile] = app_env
        return self._spawn_app(profile, "wb")

    def _spawn_app(self, profile, mode):
        stdout = open(os.path.join(self.output, profile + ".stdout"), mode)
        stderr = open(os.path.join(self.output, profile + ".stderr"), mode)
        self.launched[profile] = time.monotonic()
        process = self._spawn(profile, [self.app], self.app_envs[profile], stdout=stdout, stderr=stderr)
        stdout.close()
        stderr.close()
        self.apps[profile] = process
        return process

    def kill_app(self, profile):
        """Ends the application at once, as a crash or a pulled plug does; its keychain and bus stay."""
        process = self.apps[profile]
        if _alive(process):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()

    def restart_app(self, profile):
        """The same profile's application again, on its kept keychain and bus; its output is appended."""
        return self._spawn_app(profile, "ab")

    def printed(self, profile):
        """What the application wrote to its standard output and error."""
        texts = []
        for stream in ("stdout", "stderr"):
            with open(os.path.join(self.output, "%s.%s" % (profile, stream)), "rb") as out:
                data = out.read()
            if data:
                texts.append("%s: %s" % (stream, data.decode(errors="replace").strip()[:2000]))
        return "\n".join(texts)

    # Stopping -----------------------------------------------------------------------------------------

    def close_app(self, profile, timeout):
        """Asks each of the application's windows to close and waits for the process; returns its status
        or None when it had to be killed."""
        process = self.apps[profile]
        if process.poll() is not None:
            return process.returncode
        try:
            for window in self.display.windows_of(process.pid):
                self.display.ask_to_close(window)
        except Exception:  # noqa: BLE001 - a broken display still ends in the kill below
            pass
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None

    def stop(self):
        for profile in list(self.apps):
            if _alive(self.apps[profile]):
                self.close_app(profile, 60)
        for label, process in reversed(self.processes):
            if _alive(process):
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        if self.display is not None:
            self.display.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def leftovers(self):
        """Processes still carrying this run's tag, any quillfence process among them named first."""
        found = []
        marker = ("%s=%s" % (TAG, self.root)).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as env:
                    if marker not in env.read().split(b"\0"):
                        continue
                with open("/proc/%s/comm" % entry) as comm:
                    found.append("%s (%s)" % (comm.read().strip(), entry))
            except OSError:
                continue
        if os.path.exists(self.root):
            found.append("temporary folder " + self.root)
        return found


if __name__ == "__main__":
    if sys.argv[1:] != ["--own-network"]:
        sys.exit("usage: instances.py --own-network")
    try:
        sys.exit(0 if enter_own_network() else 1)
    except StartFailure as failure:
        sys.exit(str(failure))
