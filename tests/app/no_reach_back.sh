#!/bin/bash
# The main window hands the other forms what they change (the settings dialog gets hooks); no
# module outside app/ includes its headers to reach back into it.
#   no_reach_back.sh <source dir>
cd "$1" || exit 1
found=$(grep -rlE '^#include "app/' --include='*.cpp' --include='*.h' \
    about cli log ping platform settings stats statsview)
if [ -n "$found" ]; then
    echo "FAIL: these include a header of app/:" $found
    exit 1
fi
echo PASS
