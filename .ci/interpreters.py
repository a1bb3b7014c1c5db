"""Prints the oldest and the newest CPython on this machine that pyproject's
requires-python admits, one path a line, leaving out those of the running
(default) interpreter's minor version. Candidates are pyenv's versions and
python3.N on PATH; each must run and be able to make a venv. A line on
stderr says what was found, or that no older or newer one is there."""
import os
import re
import subprocess
import sys
from pathlib import Path

PROBE = "import sys, venv, ensurepip; print(sys.implementation.name, *sys.version_info[:3])"


def minimum_version():
    text = (Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    major, minor = re.search(r'^requires-python\s*=\s*">=\s*(\d+)\.(\d+)"', text, re.M).groups()
    return int(major), int(minor)


def candidates():
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    yield from sorted(pyenv.glob("*/bin/python3"))
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:
            yield from sorted(p for p in Path(folder).glob("python3.*") if re.fullmatch(r"python3\.\d+", p.name))


def version_of(path):
    """(major, minor, micro) of a working CPython that can make a venv, else None."""
    try:
        probe = subprocess.run([str(path), "-c", PROBE], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    fields = probe.stdout.split()
    if probe.returncode != 0 or len(fields) != 4 or fields[0] != "cpython":
        return None
    return tuple(int(field) for field in fields[1:])


def main():
    lowest = minimum_version()
    default = sys.version_info[:2]
    found = {}
    for path in candidates():
        version = version_of(path)
        if version is not None and version[:2] >= lowest and version[:2] != default:
            found.setdefault(version, path)
    older = [v for v in found if v[:2] < default]
    newer = [v for v in found if v[:2] > default]
    default_text = "%d.%d" % default
    for role, versions, pick in (("older", older, min), ("newer", newer, max)):
        if versions:
            version = pick(versions)
            print(f"interpreters: {'oldest' if role == 'older' else 'newest'} beside the default "
                  f"{default_text}: {'.'.join(map(str, version))} at {found[version]}", file=sys.stderr)
            print(found[version])
        else:
            print(f"interpreters: no Python {role} than the default {default_text} found "
                  f"(admitted from {'%d.%d' % lowest}; looked in pyenv's versions and for python3.N on PATH)",
                  file=sys.stderr)


if __name__ == "__main__":
    main()
