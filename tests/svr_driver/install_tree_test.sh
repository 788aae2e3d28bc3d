#!/usr/bin/env bash
# cmake --install's VR driver folder: laid out as the VR runtime expects a
# driver (the manifest naming "vorta" at its root, the library and the
# watcher in bin/linux64, examples in conf/examples and no controller file
# in conf/), and loadable from where it lands: the stand-in runtime loads the
# installed library, which finds its configuration in the installed tree.
# Usage: install_tree_test.sh BUILD_DIR VR_HOST DRIVER_DIR
set -euo pipefail
build=$1 vr_host=$2 driver_dir=$3
tmp=$(mktemp -d /tmp/qx5_install_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/qx5 --component vr_driver >/dev/null
root="$tmp/stage/opt/qx5/$driver_dir"

for f in driver.vrdrivermanifest bin/linux64/driver_vorta.so conf/examples/connector_1.conf \
         conf/examples/connector_2.conf conf/examples/steamvr_app_definitions.dat; do
  [[ -f "$root/$f" ]] || fail "no $f in the driver folder"
done
[[ -x "$root/bin/linux64/Vorta_Overlay" ]] || fail "no watcher beside the library"
grep -Eq '"name"[[:space:]]*:[[:space:]]*"vorta"' "$root/driver.vrdrivermanifest" || fail "the manifest does not name the driver vorta"
# The runtime finds the library by the driver's name.
[[ $(basename "$root/bin/linux64/"driver_*.so) == driver_vorta.so ]] || fail "a library other than driver_vorta.so"
if compgen -G "$root/conf/connector_*.conf" >/dev/null; then fail "a controller file installed in conf/"; fi

# The installed library, run by the stand-in runtime, reads the installed
# tree: each example copied into conf/ becomes a controller. The examples
# carry the GUI's templates, so this also shows that what the GUI writes
# makes a controller.
cp "$root/conf/examples/connector_1.conf" "$root/conf/connector_1.conf"
cp "$root/conf/examples/connector_2.conf" "$root/conf/connector_2.conf"
out=$(QX5_VR_HOST="$tmp/vr.sock" "$vr_host" --driver "$root/bin/linux64/driver_vorta.so" --frames 3 "$tmp/vr.sock" </dev/null 2>&1) ||
  fail "vr_host ended with an error: $out"
grep -q "driver Init returned 0" <<<"$out" || fail "Init did not succeed: $out"
for serial in qx5-left qx5-right; do
  grep -q "Added controller $serial" <<<"$out" || fail "the example controller $serial was not added: $out"
done
echo "install tree: ok"
