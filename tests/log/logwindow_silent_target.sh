#!/bin/sh
# Run by in-netns.sh inside the namespace it made: routes 198.51.100.0/24 to one end of a veth
# pair whose other end drops everything (no address, a neighbour entry for a MAC nobody has),
# so echo requests to 198.51.100.2 never leave the namespace and time out. Then runs the test.
set -e
ip link add kvlw0 type veth peer name kvlw1
ip link set kvlw1 up
ip addr add 198.51.100.1/24 dev kvlw0
ip link set kvlw0 up
ip neigh replace 198.51.100.2 lladdr 02:00:00:00:00:02 dev kvlw0 nud permanent
exec "$@"
