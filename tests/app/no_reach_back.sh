#!/bin/bash
# The layers hold: the main window hands the other forms what they change (the settings dialog
# and the Path tab get hooks) and is handed its sibling windows, so no module outside app/ includes its headers to reach back
# into it; the engine's folders (what korvander-cli links) include no Qt and nothing of the
# window program's own folders. (platform/UserFiles.cpp is the settings' QtCore part, where the
# window's files live; the tool does not link it.)
#   no_reach_back.sh <source dir>
cd "$1" || exit 1
status=0
found=$(grep -rlE '^#include "app/' --include='*.cpp' --include='*.h' \
    about cli gui log ping platform settings stats statsview)
if [ -n "$found" ]; then
    echo "FAIL: these include a header of app/:" $found
    status=1
fi
found=$(grep -rlE '^#include <Q|^#include "(gui|statsview|app)/' --include='*.cpp' --include='*.h' \
    cli ping platform stats | grep -vx 'platform/UserFiles.cpp')
if [ -n "$found" ]; then
    echo "FAIL: these engine files include Qt or a window module:" $found
    status=1
fi
# The main window is handed its sibling windows; the program's forms make them.
found=$(grep -lE '^#include "app/Forms.h"' app/FormMain*.cpp app/FormMain.h app/WindowPath.* 2>/dev/null)
if [ -n "$found" ]; then
    echo "FAIL: the main window reaches the program's forms:" $found
    status=1
fi
[ $status = 0 ] && echo PASS
exit $status
