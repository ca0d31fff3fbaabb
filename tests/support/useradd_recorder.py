#!/usr/bin/python3
# A recorder in place of useradd in test builds (cmake -DKESTRO_TEST_SYSTEMD=ON): the program under
# test runs it through the path compiled into its systemd layer, and no account is ever made. Each
# call is one JSON line {"argv": [...], "env": {...}} in state/useradd.jsonl below the systemctl
# stand-in's directory, which `systemctl --stand-in-reset` empties. The knob state/knobs/useradd
# (a JSON object: "stderr" written first, then "exit": N ends with that status) makes it fail.
import fcntl
import json
import os
import sys

STATE_DIR = os.path.join("@KESTRO_STAND_IN_DIR@", "state")


def main(argv):
    os.makedirs(STATE_DIR, exist_ok=True)
    line = json.dumps({"argv": argv, "env": dict(os.environ)}) + "\n"
    fd = os.open(os.path.join(STATE_DIR, "useradd.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC,
                 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line.encode())
    finally:
        os.close(fd)
    try:
        with open(os.path.join(STATE_DIR, "knobs", "useradd")) as f:
            knob = json.load(f)
    except FileNotFoundError:
        return 0
    sys.stderr.write(knob.get("stderr", ""))
    return knob.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
