#!/usr/bin/env bash
# The collector's service unit: hardened (systemd-analyze rates its exposure
# at 3.0 or below) while the serial ports, USB adapters and bridges it opens
# stay reachable.
set -u
unit=$1
fail=0
if ! systemd-analyze security --offline=yes --threshold=30 "$unit" >/dev/null 2>&1; then
    echo "exposure above 3.0:"
    systemd-analyze security --offline=yes "$unit" 2>&1 | tail -1
    fail=1
fi
# What would close /dev (ports and adapters come and go there) or the sockets
# of bridges and of the USB library's hot-plug watch.
for closed in '^PrivateDevices=yes' '^DeviceAllow=' '^DevicePolicy=' '^ProtectClock=yes' \
              '^PrivateNetwork=yes' '^IPAddressDeny=' '^PrivateUsers=yes'; do
    if grep -q "$closed" "$unit"; then
        echo "$unit: $closed would cut the service off its buses"
        fail=1
    fi
done
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in AF_UNIX AF_INET AF_INET6 AF_NETLINK; do
    case " $families " in
        *" $family "*) ;;
        *) echo "$unit: RestrictAddressFamilies= lacks $family"; fail=1 ;;
    esac
done
grep -q '^SupplementaryGroups=dialout' "$unit" || { echo "$unit: not in dialout"; fail=1; }
exit $fail
