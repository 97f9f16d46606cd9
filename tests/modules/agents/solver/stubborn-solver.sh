#!/bin/bash
# A solver that never finishes and ignores SIGTERM, with a child of its own in its process group:
# what the engine's time limit and abort must still end completely (SIGKILL to the group).
trap '' TERM
sleep 600 &
echo "stubborn solver running with $# arguments"
while true; do wait; done
