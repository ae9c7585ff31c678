"""Prints what a screen reader finds of one program's windows over AT-SPI:
each object on a line, indented by depth, as role | name | states.

    atspi_tree.py PROGRAM_NAME    (exit 1 while the program is not on the bus)

States that follow the pointer, the focus or the mapping of windows (active,
focused, showing, visible) are left out: they differ from one start to the
next, and the table compares what the controls are.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MOMENTARY = {"active", "focused", "showing", "visible"}


def lines(accessible, depth):
    states = sorted(
        Atspi.StateType(state).value_nick
        for state in accessible.get_state_set().get_states()
    )
    kept = ",".join(state for state in states if state not in MOMENTARY)
    yield f"{'  ' * depth}{accessible.get_role_name()} | {accessible.get_name()} | {kept}"
    for index in range(accessible.get_child_count()):
        yield from lines(accessible.get_child_at_index(index), depth + 1)


def main():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None and application.get_name() == sys.argv[1]:
            windows = [application.get_child_at_index(i) for i in range(application.get_child_count())]
            if not windows:
                return 1
            for window in windows:
                print("\n".join(lines(window, 0)))
            return 0
    return 1


sys.exit(main())
