#!/usr/bin/env bash
# The Windows delivery, from the Windows build (scripts/build-windows.sh,
# run first): DIR/dist/kavlune-ftpd-VERSION-windows-x64.zip (the program,
# the settings to start from, the README for Windows, the licence texts of
# what the program links in) and DIR/dist/kavlune-ftpd-VERSION-windows-x64.msi
# (built with wixl from dist/windows/kavlune-ftpd.wxs.in). Then the MSI is
# installed under Wine into a Wine prefix of its own, the installed program
# checks the installed settings, the service is there, and the MSI is
# removed again. DIR defaults to build-windows/.
#
#   scripts/package-windows.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$PWD"
dir="$(realpath -m "${1:-build-windows}")"
scripts/build-windows.sh "$dir" > /dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
name="kavlune-ftpd-$version-windows-x64"
out="$dir/dist"
stage="$out/$name"
rm -rf "$stage" "$out/$name.zip" "$out/$name.msi"
mkdir -p "$stage/licences"
# Without the build's debugging information.
x86_64-w64-mingw32-strip -o "$stage/kavlune-ftpd.exe" "$dir/kavlune-ftpd.exe"
cp dist/windows/kavlune-ftpd.toml dist/windows/README-Windows.txt "$stage/"
# The licences: the program's own, and those of everything linked in.
cp debian/copyright "$stage/licences/kavlune-ftpd.txt"
cp "$dir/deps/prefix/LICENSE.libsodium" "$stage/licences/libsodium.txt"
cp "$dir/deps/prefix/LICENSE.openssl" "$stage/licences/openssl.txt"
cp /usr/share/doc/libtomlplusplus-dev/copyright "$stage/licences/tomlplusplus.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64-runtime.txt"
# Windows reads these with CR LF.
for text in "$stage"/*.txt "$stage"/*.toml "$stage"/licences/*.txt; do
    sed -i 's/\r$//; s/$/\r/' "$text"
done
(cd "$out" && zip -q -r -X "$name.zip" "$name")

licences=""
for file in "$stage"/licences/*.txt; do
    base="$(basename "$file")"
    licences+="              <File Id=\"licence_${base//[-.]/_}\" Name=\"$base\" Source=\"licences/$base\"/>"$'\n'
done
wxs="$out/kavlune-ftpd.wxs"
python3 - "$tree/dist/windows/kavlune-ftpd.wxs.in" "$wxs" "$version" "$licences" <<'PY'
import sys
template, target, version, licences = sys.argv[1:5]
text = open(template, encoding="utf-8").read()
open(target, "w", encoding="utf-8").write(text.replace("@VERSION@", version).replace("@LICENCES@\n", licences))
PY
(cd "$stage" && wixl -a x64 -o "$out/$name.msi" "$wxs")
# The settings and the root folder stay when the program is removed, and an
# upgrade never overwrites the settings: the components' attributes
# (64-bit 256, permanent 16, never overwrite 128), which wixl does not write.
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'"
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Attributes\` = 272 WHERE \`Component\` = 'Root'"
echo "package-windows.sh: $out/$name.zip"
echo "package-windows.sh: $out/$name.msi"

# The MSI installed and removed under Wine, in a prefix of its own.
prefix="$out/wine-prefix-msi"
rm -rf "$prefix"
export KAVLUNE_WINEPREFIX="$prefix"
wine_run() { KAVLUNE_WINE_TIMEOUT=300 "$tree/scripts/wine-run.sh" "$@"; }
wine_run msiexec.exe /i "$(realpath "$out/$name.msi")" /qn
installed="$prefix/drive_c/Program Files/Kavlune Ftp-Server"
data="$prefix/drive_c/ProgramData/Kavlune Ftp-Server"
for file in "$installed/kavlune-ftpd.exe" "$installed/README-Windows.txt" "$installed/licences/openssl.txt" \
    "$data/kavlune-ftpd.toml"; do
    [ -f "$file" ] || { echo "package-windows.sh: the MSI did not install $file" >&2; exit 1; }
done
[ -d "$data/ftp-root" ] || { echo "package-windows.sh: the MSI made no $data/ftp-root" >&2; exit 1; }
check="$(wine_run "$installed/kavlune-ftpd.exe" --check-config 2>&1)" ||
    { echo "$check" >&2; echo "package-windows.sh: the installed settings do not check" >&2; exit 1; }
echo "package-windows.sh: installed under Wine: $check"
# Wine's sc has no qc: the service's registry key.
query="$(wine_run reg.exe query 'HKLM\System\CurrentControlSet\Services\KavluneFtpServer' 2>&1 || true)"
echo "$query" | grep -q -- "ImagePath.*kavlune-ftpd.exe.* --service --config" ||
    { echo "$query" >&2; echo "package-windows.sh: the MSI registered no service" >&2; exit 1; }
wine_run msiexec.exe /x "$(realpath "$out/$name.msi")" /qn
[ ! -e "$installed/kavlune-ftpd.exe" ] || { echo "package-windows.sh: the MSI did not remove the program" >&2; exit 1; }
[ -f "$data/kavlune-ftpd.toml" ] || { echo "package-windows.sh: removing the program removed the settings" >&2; exit 1; }
query="$(wine_run reg.exe query 'HKLM\System\CurrentControlSet\Services\KavluneFtpServer' 2>&1 || true)"
if echo "$query" | grep -q ImagePath; then
    echo "package-windows.sh: removing the program left the service registered" >&2
    exit 1
fi
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2> /dev/null || true
echo "package-windows.sh: the MSI installs, registers the service, and is removed again, under Wine"
