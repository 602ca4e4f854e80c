"""The worktree whose data the reference table's generator reads and writes."""
import os
import sys


def root_of(argv):
    """The worktree whose data the generator reads and writes: --root DIR (or DROSSMARK_ROOT), else the one
    this script is in. Another worktree's review is checked with this generator without copying it there."""
    for i, arg in enumerate(argv):
        if arg == "--root" and i + 1 < len(argv):
            return os.path.abspath(argv[i + 1])
        if arg.startswith("--root="):
            return os.path.abspath(arg[len("--root="):])
    if os.environ.get("DROSSMARK_ROOT"):
        return os.path.abspath(os.environ["DROSSMARK_ROOT"])
    # scripts/reference_table/root.py: the worktree is three levels up.
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


ROOT = root_of(sys.argv[1:])
OUTPUT = os.path.join(ROOT, "data", "reference_sources.json")
