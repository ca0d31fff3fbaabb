#!/usr/bin/python3
# A stand-in for systemctl in test builds (cmake -DKESTRO_TEST_SYSTEMD=ON). No service manager runs
# on the test machines, so the program under test drives this script instead, through the path
# compiled into its systemd layer. CMake copies it into the build tree, filling in the directories
# below; the program gives its children no test environment, so everything lives at these fixed
# places inside that build tree, and tests that use it share one CTest resource lock.
#
# Layout (below the stand-in directory):
#   systemctl                      this script
#   units/system, units/user       the unit directories of the system and of the user manager
#   units/vendor                   the system manager's second unit directory, read after
#                                  units/system (as /usr/lib/systemd/system is after /etc)
#   state/calls.jsonl              every call but resets, one JSON object a line:
#                                  {"argv": [...], "cwd": "...", "env": {...}}
#   state/<scope>/<unit>.json      a unit's run-time state (scope "system" or "user")
#   state/<scope>/<unit>.log       what its processes wrote on standard output and error
#   state/<scope>/runtime/<name>   its RuntimeDirectory= (RUNTIME_DIRECTORY points there)
#   state/knobs/                   the knobs
#
# Knobs: a file state/knobs/<verb>@<unit> (one unit) or state/knobs/<verb> (every call of that
# verb) holding a JSON object, looked up before the verb acts:
#   "stdout", "stderr": texts written first;
#   "hang": true        then sleep until killed (the caller's time limit ends it);
#   "exit": N           then end with status N without acting (N other than 0);
#   "count": N          the knob applies N times and is removed then (default: every time).
# A knob with neither "hang" nor "exit" writes its texts and lets the verb act as usual.
# `systemctl --stand-in-reset` (not recorded) kills every process the stand-in started, then
# empties the state, the knobs and both unit directories.
#
# Verbs: start, stop, restart, show, is-active, is-enabled, enable, disable, daemon-reload,
# reset-failed, list-units. Options: --user, --system, --no-block, --now, --quiet/-q, --all/-a,
# --property/-p (repeated or comma-separated), --value, --type/-t, --state, --plain, --no-legend,
# --no-pager, --full/-l, --no-ask-password, "--". A name without a unit suffix means ".service";
# show, is-active and list-units also take glob patterns.
#
# Services: the unit file is read at each start, as after a daemon-reload. ExecStart= is split by
# systemd's rules: words split at blanks, single or double quotes, C escapes (\\ \" \' \a \b \f
# \n \r \t \v \s \xNN \NNN \uNNNN \UNNNNNNNN), specifiers %% %n %N %p %i %t (others are a bad
# setting), an executable prefix "-" (failure ignored; "@:+!" are taken and ignored), and at
# exec time "$$" as "$", "${NAME}" and a lone "$NAME" from Environment=. The split argv is kept in
# the state ("exec_argv"). start runs the command from a supervisor process of its own (a new
# session that outlives systemctl) with working directory "/" (or WorkingDirectory=), the
# environment PATH, LANG=C.UTF-8, INVOCATION_ID, RUNTIME_DIRECTORY when RuntimeDirectory= is set,
# NOTIFY_SOCKET (an abstract socket of the supervisor) for Type=notify, and Environment=:
#   Type=notify: active once "READY=1" arrives; EXTEND_TIMEOUT_USEC= extends the start and stop
#     limits; STATUS= is StatusText; every datagram is kept in the state ("notify");
#   Type=simple (default): active once started; Type=oneshot: runs every ExecStart= in turn and
#     ends inactive (active with RemainAfterExit=yes);
#   a main process that exits before it is active makes start fail ("Job for ... failed"), the
#     unit failed with ExecMainStatus (Result=exit-code, or protocol for status 0);
#   TimeoutStartSec= passing makes it fail with Result=timeout (SIGTERM, then SIGKILL after
#     TimeoutStopSec=).
# stop sends SIGTERM (to the main process for KillMode=mixed or process, else its process group),
# SIGKILL after TimeoutStopSec= (Result=timeout), and waits until the supervisor has seen the end:
# a main process ended by SIGTERM, SIGINT, SIGHUP or SIGPIPE or with status 0 leaves the unit
# inactive, anything else failed. After the main process ends, the rest of its process group is
# killed unless KillMode=process or none (processes that leave the group escape: no cgroups).
# Restart= is not acted on; NotifyAccess= is not checked; User= is not switched to (tests run as
# one user). Drop-ins (<unit>.d/*.conf beside a unit file) are shown in DropInPaths, not applied. Timers: start makes them active ("waiting"), they never fire. enable and disable
# make and remove the [Install] WantedBy=/RequiredBy= links in the unit directory, --now starts or
# stops as well.
import errno
import fcntl
import fnmatch
import json
import os
import select
import signal
import socket
import sys
import time
import uuid

STAND_IN_DIR = "@KESTRO_STAND_IN_DIR@"
UNIT_DIRS = {"system": "@KESTRO_SYSTEM_UNIT_DIR@", "user": "@KESTRO_USER_UNIT_DIR@"}
VENDOR_DIR = "@KESTRO_VENDOR_UNIT_DIR@"
STATE_DIR = os.path.join(STAND_IN_DIR, "state")
KNOB_DIR = os.path.join(STATE_DIR, "knobs")
UNIT_SUFFIXES = (".service", ".timer", ".socket", ".target", ".path", ".mount")
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CLEAN_EXIT_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE)
POLL = 0.01


class Failure(Exception):
    def __init__(self, message, code=1):
        super().__init__(message)
        self.message = message
        self.code = code


class BadSetting(Exception):
    pass


# --------------------------------------------------------------------------------------------
# State files


def scope_dir(scope):
    path = os.path.join(STATE_DIR, scope)
    os.makedirs(path, exist_ok=True)
    return path


class Lock:
    """The scope's state lock, held around every read-modify-write of a unit's state."""

    def __init__(self, scope):
        self.path = os.path.join(scope_dir(scope), "lock")

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def write_json(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        json.dump(value, f)
    os.replace(temporary, path)


def state_path(scope, unit):
    return os.path.join(scope_dir(scope), unit + ".json")


def load_state(scope, unit):
    try:
        with open(state_path(scope, unit)) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def update_state(scope, unit, **changes):
    with Lock(scope):
        state = load_state(scope, unit)
        state.update(changes)
        write_json(state_path(scope, unit), state)
        return state


def alive(pid):
    """True while `pid` runs (a zombie does not count)."""
    if not pid:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def record_call(argv):
    os.makedirs(STATE_DIR, exist_ok=True)
    line = json.dumps({"argv": argv, "cwd": os.getcwd(), "env": dict(os.environ)}) + "\n"
    fd = os.open(os.path.join(STATE_DIR, "calls.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def apply_knob(verb, units):
    names = [verb + "@" + unit for unit in units] + [verb]
    for name in names:
        path = os.path.join(KNOB_DIR, name)
        try:
            with open(path) as f:
                knob = json.load(f)
        except FileNotFoundError:
            continue
        if "count" in knob:
            if knob["count"] <= 1:
                os.unlink(path)
            else:
                knob["count"] -= 1
                write_json(path, knob)
        sys.stdout.write(knob.get("stdout", ""))
        sys.stderr.write(knob.get("stderr", ""))
        sys.stdout.flush()
        sys.stderr.flush()
        if knob.get("hang"):
            while True:
                time.sleep(3600)
        if knob.get("exit", 0):
            sys.exit(knob["exit"])
        return


def reset():
    for scope in UNIT_DIRS:
        directory = os.path.join(STATE_DIR, scope)
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            if not name.endswith(".json"):
                continue
            try:
                with open(os.path.join(directory, name)) as f:
                    state = json.load(f)
            except (OSError, ValueError):
                continue
            for key in ("supervisor", "main_pid"):
                pid = state.get(key)
                if pid and alive(pid):
                    for target in (-pid, pid):
                        try:
                            os.kill(target, signal.SIGKILL)
                        except OSError:
                            pass
    for top in [STATE_DIR, VENDOR_DIR] + list(UNIT_DIRS.values()):
        remove_tree_contents(top)


def remove_tree_contents(top):
    if not os.path.isdir(top):
        return
    for root, directories, files in os.walk(top, topdown=False):
        for name in files:
            os.unlink(os.path.join(root, name))
        for name in directories:
            path = os.path.join(root, name)
            if os.path.islink(path):
                os.unlink(path)
            else:
                os.rmdir(path)


# --------------------------------------------------------------------------------------------
# Unit files


def unit_name(name):
    if name.endswith(UNIT_SUFFIXES) or any(c in name for c in "*?["):
        return name
    return name + ".service"


def search_dirs(scope):
    return [UNIT_DIRS[scope]] + ([VENDOR_DIR] if scope == "system" else [])


def unit_path(scope, unit):
    """The unit's file: the first of the scope's directories that has it."""
    for directory in search_dirs(scope):
        path = os.path.join(directory, unit)
        if os.path.exists(path):
            return path
    return os.path.join(UNIT_DIRS[scope], unit)


def drop_in_paths(scope, unit):
    paths = []
    for directory in search_dirs(scope):
        drop_ins = os.path.join(directory, unit + ".d")
        if os.path.isdir(drop_ins):
            paths.extend(os.path.join(drop_ins, n) for n in sorted(os.listdir(drop_ins)) if n.endswith(".conf"))
    return paths


def read_unit(scope, unit):
    """The unit file as {section: [(key, value), ...]}, or None when there is none."""
    try:
        with open(unit_path(scope, unit), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    sections = {}
    current = None
    pending = ""
    for raw in text.split("\n"):
        line = pending + raw
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        stripped = line.strip()
        if not stripped or stripped[0] in "#;":
            continue
        if stripped.startswith("[") and stripped.endswith("]"):
            current = sections.setdefault(stripped[1:-1], [])
            continue
        if current is None or "=" not in stripped:
            continue
        key, value = stripped.split("=", 1)
        current.append((key.strip(), value.strip()))
    return sections


def setting(unit_file, section, key, default=None):
    value = default
    for k, v in unit_file.get(section, []):
        if k == key:
            value = v
    return value


def settings(unit_file, section, key):
    values = []
    for k, v in unit_file.get(section, []):
        if k == key:
            if v == "":
                values = []
            else:
                values.append(v)
    return values


def seconds(text, default):
    if text is None:
        return default
    text = text.strip()
    if text in ("infinity", "0"):
        return None
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600}
    total = 0.0
    number = ""
    word = ""
    for c in text + " ":
        if c.isdigit() or c == ".":
            if word:
                total += float(number) * units[word]
                number, word = "", ""
            number += c
        elif c.isalpha():
            word += c
        else:
            if number:
                total += float(number) * units.get(word or "s", 1)
                number, word = "", ""
    return total


WHITESPACE = " \t\n\r"
SIMPLE_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\\": "\\",
                  '"': '"', "'": "'", "s": " "}


def unescape_one(text, i):
    """The character of the C escape whose letter is text[i], and the number of characters read."""
    if i >= len(text):
        raise BadSetting("unfinished escape")
    c = text[i]
    if c in SIMPLE_ESCAPES:
        return SIMPLE_ESCAPES[c], 1
    for letter, digits, base in (("x", 2, 16), ("u", 4, 16), ("U", 8, 16)):
        if c == letter:
            code = text[i + 1:i + 1 + digits]
            if len(code) != digits:
                raise BadSetting("short escape")
            value = int(code, base)
            if value == 0:
                raise BadSetting("NUL escape")
            return chr(value), 1 + digits
    if c in "01234567":
        code = text[i:i + 3]
        if len(code) != 3 or any(d not in "01234567" for d in code) or int(code, 8) == 0:
            raise BadSetting("bad octal escape")
        return chr(int(code, 8)), 3
    raise BadSetting("unknown escape \\" + c)


def split_words(line):
    """Words as systemd's extract_first_word with unquoting and C unescaping gives them."""
    words = []
    i, n = 0, len(line)
    while True:
        while i < n and line[i] in WHITESPACE:
            i += 1
        if i >= n:
            return words
        if line[i] == ";" and (i + 1 == n or line[i + 1] in WHITESPACE):
            raise BadSetting("several commands in one line are not supported by the stand-in")
        word = []
        quote = None
        while i < n:
            c = line[i]
            if quote is None and c in WHITESPACE:
                break
            if c == "\\":
                character, used = unescape_one(line, i + 1)
                word.append(character)
                i += 1 + used
            elif quote is not None and c == quote:
                quote = None
                i += 1
            elif quote is None and c in "'\"":
                quote = c
                i += 1
            else:
                word.append(c)
                i += 1
        if quote is not None:
            raise BadSetting("unbalanced quoting")
        words.append("".join(word))


def expand_specifiers(word, unit):
    out = []
    i = 0
    prefix = unit.rsplit(".", 1)[0]
    instance = prefix.split("@", 1)[1] if "@" in prefix else ""
    values = {"%": "%", "n": unit, "N": prefix, "p": prefix.split("@", 1)[0], "i": instance,
              "t": os.path.join(STATE_DIR, "runtime-root")}
    while i < len(word):
        c = word[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(word) or word[i + 1] not in values:
            raise BadSetting("failed to resolve unit specifiers in " + word)
        out.append(values[word[i + 1]])
        i += 2
    return "".join(out)


def parse_commands(unit_file, unit, key="ExecStart"):
    """Each command as {"path", "argv", "ignore_failure"}, specifiers resolved, variables not yet."""
    commands = []
    for line in settings(unit_file, "Service", key):
        words = split_words(line)
        if not words:
            raise BadSetting("empty command")
        words = [expand_specifiers(w, unit) for w in words]
        first = words[0]
        ignore_failure = False
        use_argv0 = False
        while first and first[0] in "-@:+!":
            ignore_failure |= first[0] == "-"
            use_argv0 |= first[0] == "@"
            first = first[1:]
        if not first.startswith("/"):
            raise BadSetting("the executable must be an absolute path: " + first)
        argv = words[1:] if use_argv0 else [first] + words[1:]
        if not argv:
            raise BadSetting("no argv[0]")
        commands.append({"path": first, "argv": argv, "ignore_failure": ignore_failure})
    return commands


def unit_environment(unit_file):
    env = {}
    for line in settings(unit_file, "Service", "Environment"):
        for word in split_words(line):
            if "=" in word:
                name, value = word.split("=", 1)
                env[name] = value
    return env


def expand_variables(argv, env):
    out = []
    for arg in argv:
        if arg.startswith("$") and not arg.startswith(("${", "$$")):
            value = env.get(arg[1:])
            if value is not None:
                out.extend(value.split())
            continue
        text = []
        i = 0
        while i < len(arg):
            if arg.startswith("$$", i):
                text.append("$")
                i += 2
            elif arg.startswith("${", i) and "}" in arg[i:]:
                end = arg.index("}", i)
                text.append(env.get(arg[i + 2:end], ""))
                i = end + 1
            else:
                text.append(arg[i])
                i += 1
        out.append("".join(text))
    return out


# --------------------------------------------------------------------------------------------
# Running a service: the supervisor


def kill_group(pid, sig):
    for target in (-pid, pid):
        try:
            os.kill(target, sig)
            return
        except ProcessLookupError:
            continue
        except PermissionError:
            return


def supervise(scope, unit, unit_file, commands, ready_fd):
    """Runs in the supervisor: starts the service, follows it to its end and keeps its state."""
    service_type = setting(unit_file, "Service", "Type", "simple")
    kill_mode = setting(unit_file, "Service", "KillMode", "control-group")
    start_limit = seconds(setting(unit_file, "Service", "TimeoutStartSec"), 90)
    stop_limit = seconds(setting(unit_file, "Service", "TimeoutStopSec"), 90)
    remain = setting(unit_file, "Service", "RemainAfterExit", "no") in ("yes", "true", "1", "on")

    env = {"PATH": SERVICE_PATH, "LANG": "C.UTF-8", "INVOCATION_ID": uuid.uuid4().hex}
    runtime = setting(unit_file, "Service", "RuntimeDirectory")
    if runtime:
        paths = []
        for name in runtime.split():
            path = os.path.join(scope_dir(scope), "runtime", name)
            os.makedirs(path, exist_ok=True)
            mode = setting(unit_file, "Service", "RuntimeDirectoryMode", "0755")
            os.chmod(path, int(mode, 8))
            paths.append(path)
        env["RUNTIME_DIRECTORY"] = ":".join(paths)
    notify = None
    if service_type == "notify":
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        address = "kestro-systemctl-stand-in/%d/%s" % (os.getpid(), unit)
        notify.bind("\0" + address)
        env["NOTIFY_SOCKET"] = "@" + address
    env.update(unit_environment(unit_file))
    cwd = setting(unit_file, "Service", "WorkingDirectory", "/")
    log = os.open(os.path.join(scope_dir(scope), unit + ".log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def spawn(command):
        argv = expand_variables(command["argv"], env)
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
                os.dup2(log, 1)
                os.dup2(log, 2)
                os.closerange(3, 65536)
                os.chdir(cwd)
                os.execve(command["path"], argv, env)
            except OSError as e:
                os.write(2, ("stand-in: cannot run %s: %s\n" % (command["path"], e)).encode())
            os._exit(203)
        return pid, argv

    def finish(**changes):
        changes.setdefault("main_pid", 0)
        changes["supervisor"] = 0
        update_state(scope, unit, **changes)

    os.write(ready_fd, b"R")
    os.close(ready_fd)

    if service_type == "oneshot":
        for command in commands:
            pid, argv = spawn(command)
            update_state(scope, unit, active="activating", sub="start", main_pid=pid, exec_argv=argv)
            _, status = os.waitpid(pid, 0)
            if kill_mode not in ("process", "none"):
                kill_group(pid, signal.SIGKILL)
            code, value = exit_facts(status)
            if (code != 1 or value != 0) and not command["ignore_failure"]:
                finish(active="failed", sub="failed", result="exit-code" if code == 1 else "signal",
                       exec_main_pid=pid, exec_main_code=code, exec_main_status=value)
                return
        finish(active="active" if remain else "inactive", sub="exited" if remain else "dead", result="success",
               exec_main_pid=pid, exec_main_code=1, exec_main_status=0)
        return

    command = commands[0]
    pid, argv = spawn(command)
    started = time.monotonic()
    deadline = started + start_limit if start_limit else None
    active = service_type != "notify"
    update_state(scope, unit, active="active" if active else "activating", sub="running" if active else "start",
                 main_pid=pid, exec_main_pid=pid, exec_argv=argv)
    datagrams = []
    stop_deadline = None
    result = None
    while True:
        waited, status = os.waitpid(pid, os.WNOHANG)
        if waited == pid:
            break
        now = time.monotonic()
        if notify is not None:
            readable, _, _ = select.select([notify], [], [], POLL)
            while readable:
                data = notify.recv(4096).decode("utf-8", "replace")
                datagrams.append(data)
                changes = {"notify": datagrams[-100:]}
                for line in data.split("\n"):
                    name, _, value = line.partition("=")
                    if name == "READY" and value == "1" and not active:
                        active = True
                        changes.update(active="active", sub="running")
                    elif name == "STOPPING" and value == "1":
                        changes.update(active="deactivating", sub="stop-sigterm")
                    elif name == "STATUS":
                        changes["status_text"] = value
                    elif name == "EXTEND_TIMEOUT_USEC" and value.isdigit():
                        extended = now + int(value) / 1e6
                        if not active and deadline is not None:
                            deadline = max(deadline, extended)
                        if stop_deadline is not None:
                            stop_deadline = max(stop_deadline, extended)
                with Lock(scope):
                    state = load_state(scope, unit)
                    if state.get("stop_requested"):
                        # A stop is under way: readiness no longer makes the unit active.
                        changes.pop("active", None)
                        changes.pop("sub", None)
                    state.update(changes)
                    write_json(state_path(scope, unit), state)
                readable, _, _ = select.select([notify], [], [], 0)
        else:
            time.sleep(POLL)
        state = load_state(scope, unit)
        if state.get("stop_requested") and stop_deadline is None:
            stop_deadline = now + stop_limit if stop_limit else None
        if not active and deadline is not None and now >= deadline and stop_deadline is None:
            result = "timeout"
            kill_group(pid, signal.SIGTERM)
            stop_deadline = now + (stop_limit or 90)
            update_state(scope, unit, active="deactivating", sub="stop-sigterm", stop_requested=True)
        if stop_deadline is not None and now >= stop_deadline:
            result = "timeout"
            kill_group(pid, signal.SIGKILL)
            stop_deadline = float("inf")

    if kill_mode not in ("process", "none"):
        kill_group(pid, signal.SIGKILL)
    code, value = exit_facts(status)
    stopping = load_state(scope, unit).get("stop_requested", False)
    clean = (code == 1 and value == 0) or (code == 2 and value in CLEAN_EXIT_SIGNALS and stopping)
    if result is None:
        if not active:
            result = "protocol" if clean else ("exit-code" if code == 1 else "signal")
        elif not clean:
            result = "exit-code" if code == 1 else "signal"
        else:
            result = "success"
    ok = result == "success"
    finish(active="inactive" if ok else "failed", sub="dead" if ok else "failed", result=result,
           exec_main_code=code, exec_main_status=value, stop_requested=False)


def exit_facts(status):
    """(ExecMainCode, ExecMainStatus): 1 and the status for an exit, 2 and the signal when killed."""
    if os.WIFEXITED(status):
        return 1, os.WEXITSTATUS(status)
    return 2, os.WTERMSIG(status)


# --------------------------------------------------------------------------------------------
# Verbs


def job_failed(unit, why):
    return Failure('Job for %s failed because %s.\nSee "systemctl status %s" and "journalctl -xeu %s" for details.'
                   % (unit, why, unit, unit))


def start(scope, unit, options):
    unit_file = read_unit(scope, unit)
    if unit_file is None:
        raise Failure("Failed to start %s: Unit %s not found." % (unit, unit), 5)
    state = load_state(scope, unit)
    if state.get("active") in ("active", "activating") and alive(state.get("supervisor")):
        return wait_started(scope, unit, options)
    if not unit.endswith(".service"):
        update_state(scope, unit, active="active", sub="waiting" if unit.endswith(".timer") else "active",
                     result="success")
        return
    try:
        commands = parse_commands(unit_file, unit)
        if not commands:
            raise BadSetting("no ExecStart=")
        if setting(unit_file, "Service", "Type", "simple") != "oneshot" and len(commands) != 1:
            raise BadSetting("more than one ExecStart=")
    except BadSetting as e:
        update_state(scope, unit, load_error=str(e))
        raise Failure("Failed to start %s: Unit %s has a bad unit file setting." % (unit, unit))
    with Lock(scope):
        state = load_state(scope, unit)
        state.update(active="activating", sub="start", result="", stop_requested=False, load_error="",
                     invocation=state.get("invocation", 0) + 1, exec_argv=commands[0]["argv"])
        state.pop("notify", None)
        state.pop("status_text", None)
        write_json(state_path(scope, unit), state)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.setsid()
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.closerange(3, write_end)
        os.closerange(write_end + 1, 65536)
        try:
            update_state(scope, unit, supervisor=os.getpid())
            supervise(scope, unit, unit_file, commands, write_end)
        finally:
            os._exit(0)
    os.close(write_end)
    os.read(read_end, 1)
    os.close(read_end)
    wait_started(scope, unit, options)


def wait_started(scope, unit, options):
    if options["no_block"]:
        return
    while True:
        state = load_state(scope, unit)
        active = state.get("active")
        if active == "active" or (active == "inactive" and state.get("result") == "success"):
            return
        if active == "failed":
            result = state.get("result")
            why = {"timeout": "a timeout was exceeded", "exit-code": "the control process exited with error code",
                   "signal": "a fatal signal was delivered to the control process",
                   "protocol": "the service did not take the steps required by its unit configuration"}
            raise job_failed(unit, why.get(result, "of an error"))
        if active in ("activating", "deactivating") and not alive(state.get("supervisor")):
            # The supervisor writes its last state before it ends: a state read before that write
            # and a look at the supervisor after its end would tell of a job lost that was not.
            # Only a state that still says so once the supervisor is gone does.
            if load_state(scope, unit).get("active") == active:
                raise job_failed(unit, "the service manager lost it")
            continue
        time.sleep(POLL)


def stop(scope, unit, options):
    unit_file = read_unit(scope, unit)
    state = load_state(scope, unit)
    if unit_file is None and not state:
        raise Failure("Failed to stop %s: Unit %s not loaded." % (unit, unit), 5)
    if state.get("active") not in ("active", "activating", "deactivating"):
        return
    if not unit.endswith(".service"):
        update_state(scope, unit, active="inactive", sub="dead")
        return
    supervisor = state.get("supervisor")
    if not alive(supervisor):
        if state.get("main_pid"):
            kill_group(state["main_pid"], signal.SIGKILL)
        update_state(scope, unit, active="inactive", sub="dead", main_pid=0, supervisor=0)
        return
    kill_mode = setting(unit_file or {}, "Service", "KillMode", "control-group")
    update_state(scope, unit, stop_requested=True, active="deactivating", sub="stop-sigterm")
    main = state.get("main_pid")
    if main:
        if kill_mode in ("mixed", "process"):
            try:
                os.kill(main, signal.SIGTERM)
            except ProcessLookupError:
                pass
        elif kill_mode != "none":
            kill_group(main, signal.SIGTERM)
    if options["no_block"]:
        return
    while alive(supervisor):
        time.sleep(POLL)


def enable_links(scope, unit, unit_file):
    links = []
    for key in ("WantedBy", "RequiredBy"):
        for value in settings(unit_file, "Install", key):
            for target in value.split():
                suffix = ".wants" if key == "WantedBy" else ".requires"
                links.append(os.path.join(UNIT_DIRS[scope], target + suffix, unit))
    return links


NO_INSTALL_INFO = """The unit files have no installation config (WantedBy=, RequiredBy=, Also=,
Alias= settings in the [Install] section, and DefaultInstance= for template
units). This means they are not meant to be enabled or disabled using systemctl.
"""


def enable(scope, units, options):
    for unit in units:
        unit_file = read_unit(scope, unit)
        if unit_file is None:
            raise Failure("Failed to enable unit: Unit file %s does not exist." % unit)
        links = enable_links(scope, unit, unit_file)
        if not links:
            sys.stderr.write(NO_INSTALL_INFO)
        for link in links:
            if os.path.lexists(link):
                continue
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(unit_path(scope, unit), link)
            sys.stderr.write("Created symlink %s \u2192 %s.\n" % (link, unit_path(scope, unit)))
    if options["now"]:
        for unit in units:
            start(scope, unit, options)


def disable(scope, units, options):
    for unit in units:
        for root, _, files in os.walk(UNIT_DIRS[scope]):
            for name in files:
                path = os.path.join(root, name)
                if name == unit and os.path.islink(path):
                    os.unlink(path)
                    sys.stderr.write('Removed "%s".\n' % path)
    if options["now"]:
        for unit in units:
            stop(scope, unit, options)


def unit_file_state(scope, unit, unit_file):
    if unit_file is None:
        return ""
    links = enable_links(scope, unit, unit_file)
    if not links:
        return "static"
    return "enabled" if any(os.path.islink(link) for link in links) else "disabled"


def known_units(scope):
    names = set()
    for directory in search_dirs(scope):
        if os.path.isdir(directory):
            names.update(n for n in os.listdir(directory) if n.endswith(UNIT_SUFFIXES)
                         and os.path.isfile(os.path.join(directory, n)))
    for n in os.listdir(scope_dir(scope)):
        if n.endswith(".json") and n[:-5].endswith(UNIT_SUFFIXES):
            names.add(n[:-5])
    return sorted(names)


def expand(scope, operands):
    units = []
    for operand in operands:
        if any(c in operand for c in "*?["):
            units.extend(u for u in known_units(scope) if fnmatch.fnmatchcase(u, operand))
        else:
            units.append(operand)
    return units


def properties(scope, unit):
    unit_file = read_unit(scope, unit)
    state = load_state(scope, unit)
    load = "not-found" if unit_file is None else ("bad-setting" if state.get("load_error") else "loaded")
    active = state.get("active", "inactive")
    props = [("Id", unit), ("Names", unit)]
    if unit.endswith(".service"):
        props.append(("Type", setting(unit_file or {}, "Service", "Type", "simple")))
        props.append(("Result", state.get("result") or "success"))
        props.append(("MainPID", str(state.get("main_pid", 0) if active in ("active", "activating",
                                                                           "deactivating") else 0)))
        props.append(("ExecMainPID", str(state.get("exec_main_pid", 0))))
        props.append(("ExecMainCode", str(state.get("exec_main_code", 0))))
        props.append(("ExecMainStatus", str(state.get("exec_main_status", 0))))
        props.append(("StatusText", state.get("status_text", "")))
        props.append(("NRestarts", "0"))
        props.append(("KillMode", setting(unit_file or {}, "Service", "KillMode", "control-group")))
        props.append(("User", setting(unit_file or {}, "Service", "User", "")))
        if unit_file is not None:
            try:
                for command in parse_commands(unit_file, unit):
                    props.append(("ExecStart", "{ path=%s ; argv[]=%s ; ignore_errors=%s ; start_time=[n/a] ; "
                                  "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }"
                                  % (command["path"], " ".join(command["argv"]),
                                     "yes" if command["ignore_failure"] else "no")))
            except BadSetting:
                pass
    if unit.endswith(".timer") and unit_file is not None:
        props.append(("Unit", setting(unit_file, "Timer", "Unit", unit[:-len(".timer")] + ".service")))
    description = setting(unit_file or {}, "Unit", "Description", unit)
    props += [("Description", description), ("LoadState", load), ("ActiveState", active),
              ("SubState", state.get("sub", "dead")),
              ("FragmentPath", unit_path(scope, unit) if unit_file is not None else ""),
              ("DropInPaths", " ".join(drop_in_paths(scope, unit))),
              ("UnitFileState", unit_file_state(scope, unit, unit_file))]
    return props


def show(scope, operands, options):
    wanted = options["properties"]
    blocks = []
    for unit in expand(scope, operands):
        lines = []
        for name, value in properties(scope, unit):
            if wanted and name not in wanted:
                continue
            lines.append(value if options["value"] else "%s=%s" % (name, value))
        blocks.append("".join(line + "\n" for line in lines))
    sys.stdout.write("\n".join(blocks))


def is_active(scope, operands, options):
    any_active = False
    for unit in expand(scope, operands):
        active = load_state(scope, unit).get("active", "inactive")
        any_active |= active == "active"
        if not options["quiet"]:
            print(active)
    return 0 if any_active else 3


def is_enabled(scope, operands, options):
    any_enabled = False
    for unit in operands:
        unit_file = read_unit(scope, unit)
        if unit_file is None:
            raise Failure("Failed to get unit file state for %s: No such file or directory" % unit)
        value = unit_file_state(scope, unit, unit_file)
        any_enabled |= value in ("enabled", "static")
        if not options["quiet"]:
            print(value)
    return 0 if any_enabled else 1


def list_units(scope, operands, options):
    rows = []
    for unit in known_units(scope):
        if operands and not any(fnmatch.fnmatchcase(unit, p) for p in operands):
            continue
        if options["type"] and not any(unit.endswith("." + t) for t in options["type"]):
            continue
        props = dict(properties(scope, unit))
        states = (props["LoadState"], props["ActiveState"], props["SubState"])
        if options["state"]:
            if not any(s in options["state"] for s in states):
                continue
        elif not options["all"] and props["ActiveState"] == "inactive":
            continue
        rows.append("%s %s %s %s %s" % (unit, *states, props["Description"]))
    if not options["no_legend"]:
        print("UNIT LOAD ACTIVE SUB DESCRIPTION")
    for row in rows:
        print(row)
    if not options["no_legend"]:
        print("\n%d loaded units listed." % len(rows))


def reset_failed(scope, operands):
    for unit in expand(scope, operands) if operands else known_units(scope):
        with Lock(scope):
            state = load_state(scope, unit)
            if state.get("active") == "failed":
                state.update(active="inactive", sub="dead", result="success")
                write_json(state_path(scope, unit), state)


# --------------------------------------------------------------------------------------------


def parse(argv):
    options = {"scope": "system", "no_block": False, "now": False, "quiet": False, "all": False, "value": False,
               "properties": [], "type": [], "state": [], "no_legend": False}
    operands = []
    i = 0
    with_value = {"--property": "properties", "-p": "properties", "--type": "type", "-t": "type",
                  "--state": "state"}
    flags = {"--no-block": "no_block", "--now": "now", "--quiet": "quiet", "-q": "quiet", "--all": "all",
             "-a": "all", "--value": "value", "--no-legend": "no_legend"}
    ignored = ("--plain", "--no-pager", "--full", "-l", "--no-ask-password", "--system")
    while i < len(argv):
        arg = argv[i]
        i += 1
        if arg == "--":
            operands.extend(argv[i:])
            break
        if arg == "--user":
            options["scope"] = "user"
        elif arg in flags:
            options[flags[arg]] = True
        elif arg in ignored:
            pass
        elif arg.split("=", 1)[0] in with_value:
            name, _, value = arg.partition("=")
            if not _:
                if i >= len(argv):
                    raise Failure("systemctl: option '%s' requires an argument" % arg)
                value = argv[i]
                i += 1
            options[with_value[name]].extend(v for v in value.split(",") if v)
        elif arg.startswith("-"):
            raise Failure("systemctl: unrecognized option '%s'" % arg)
        else:
            operands.append(arg)
    return options, operands


def main(argv):
    if argv[:1] == ["--stand-in-reset"]:
        reset()
        return 0
    record_call(argv)
    options, operands = parse(argv)
    if not operands:
        raise Failure("systemctl: a verb is required (the stand-in has no default verb)")
    verb, rest = operands[0], operands[1:]
    scope = options["scope"]
    units = [unit_name(u) for u in rest]
    apply_knob(verb, units)
    if verb in ("start", "stop", "restart", "enable", "disable", "is-enabled") and not units:
        raise Failure("Too few arguments.")
    if verb == "start":
        for unit in units:
            start(scope, unit, options)
    elif verb == "stop":
        for unit in units:
            stop(scope, unit, options)
    elif verb == "restart":
        for unit in units:
            stop(scope, unit, dict(options, no_block=False))
            start(scope, unit, options)
    elif verb == "show":
        show(scope, units, options)
    elif verb == "is-active":
        return is_active(scope, units, options)
    elif verb == "is-enabled":
        return is_enabled(scope, units, options)
    elif verb == "enable":
        enable(scope, units, options)
    elif verb == "disable":
        disable(scope, units, options)
    elif verb == "daemon-reload":
        pass
    elif verb == "reset-failed":
        reset_failed(scope, units)
    elif verb == "list-units":
        list_units(scope, rest, options)
    else:
        raise Failure("Unknown command verb '%s'." % verb)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as failure:
        sys.stdout.flush()
        sys.stderr.write(failure.message + "\n")
        sys.exit(failure.code)
