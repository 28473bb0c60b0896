#!/usr/bin/python3
"""What a screen reader gets over AT-SPI from the program's windows.

    atspi_heard.py APP ROLE|CAPTION|VALUE ...
    atspi_heard.py --focus APP ROLE|CAPTION


For each control named by its role (as AT-SPI names it, "combo box") and its caption, the value
must reach the bus too: as the control's text, as its name after the caption ("Tries: 0"), as
its name where its caption comes by a labelled-by relation (Qt's own lists), or, for a check box,
its checked state ("checked" or "unchecked"). Waits up to 15 s for the tree to say so; exit 1
with what it found otherwise.
"""
import sys
import time

import pyatspi


def caption_of(label):
    return label.replace("&", "").rstrip(":").strip()


def walk(obj, depth=0):
    if obj is None or depth > 25:
        return
    yield obj
    for i in range(obj.childCount):
        yield from walk(obj.getChildAtIndex(i), depth + 1)


def text_of(obj):
    try:
        text = obj.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount)


def labels_of(obj):
    names = []
    for relation in obj.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [caption_of(relation.getTarget(i).name) for i in range(relation.getNTargets())]
    return names


def heard(obj, caption, value):
    """(caption heard, value heard) of one object."""
    name = obj.name or ""
    by_name = name == caption or name.startswith(caption + ": ")
    by_label = caption in labels_of(obj)
    if not (by_name or by_label):
        return False, False
    if value in ("checked", "unchecked"):
        checked = obj.getState().contains(pyatspi.STATE_CHECKED)
        return True, checked == (value == "checked")
    values = {text_of(obj)}
    if name.startswith(caption + ": "):
        values.add(name[len(caption) + 2:])
    if by_label and not by_name:
        values.add(name)  # named by the entry it shows, captioned by its label
    return True, value in values


def check(app_name, expectations):
    found = {}
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [a for a in desktop if a is not None and a.name == app_name]
    for app in apps:
        for obj in walk(app):
            try:
                role = obj.getRoleName()
            except Exception:  # gone while walked
                continue
            for expected in expectations:
                want_role, caption, value = expected
                if role != want_role:
                    continue
                caption_ok, value_ok = heard(obj, caption, value)
                if caption_ok:
                    seen = found.setdefault(expected, [])
                    seen.append((value_ok, obj.name, text_of(obj)))
    missing = []
    for expected in expectations:
        if not any(ok for ok, _, _ in found.get(expected, [])):
            missing.append((expected, found.get(expected, "no such control heard by its caption")))
    return missing


def focus(app_name, role, caption):
    """Gives the focus to a control as a screen reader's user would reach it."""
    desktop = pyatspi.Registry.getDesktop(0)
    for app in [a for a in desktop if a is not None and a.name == app_name]:
        for obj in walk(app):
            if obj.getRoleName() == role and heard(obj, caption, "")[0]:
                return 0 if obj.queryComponent().grabFocus() else 1
    print("NOT FOUND: %s|%s" % (role, caption))
    return 1


def main():
    if sys.argv[1] == "--focus":
        return focus(sys.argv[2], *sys.argv[3].split("|", 1))
    app_name = sys.argv[1]
    expectations = [tuple(arg.split("|", 2)) for arg in sys.argv[2:]]
    deadline = time.monotonic() + 15
    while True:
        missing = check(app_name, expectations)
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    for expected, seen in missing:
        print("NOT HEARD: %s: %s" % ("|".join(expected), seen))
    for expected in expectations:
        if expected not in [m for m, _ in missing]:
            print("heard: %s" % "|".join(expected))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
