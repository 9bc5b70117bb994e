#!/bin/sh
# Renders the program icon from its SVG artwork into assets/branding:
#   assets/branding/pelto_vududed_icon.png                  1024 x 1024 RGBA
#   assets/branding/hicolor/<N>x<N>/apps/pelto_vududed.png  N = 16 32 48 64 128 256 512
#   assets/branding/hicolor/scalable/apps/pelto_vududed.svg copy of the master
#   assets/branding/pelto_vududed.icns                      the macOS bundle's icon set
# The 16 x 16 size comes from the pixel-fitted drawing pelto_vududed_icon_16.svg;
# every other size comes from the master pelto_vududed_icon.svg.
# rsvg-convert writes fully opaque pictures as RGB; a short python3 step stores
# them as RGBA (alpha 255 everywhere), the format the program and the icon
# themes expect. Needs rsvg-convert (Debian package librsvg2-bin) and python3.
# Run from anywhere.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
master="$here/pelto_vududed_icon.svg"
small="$here/pelto_vududed_icon_16.svg"
out="$root/assets/branding"

if ! command -v rsvg-convert >/dev/null 2>&1; then
    echo "render.sh: rsvg-convert not found." >&2
    echo "  Install it with: apt-get install -y --no-install-recommends librsvg2-bin" >&2
    exit 1
fi
if ! command -v python3 >/dev/null 2>&1; then
    echo "render.sh: python3 not found." >&2
    echo "  Install it with: apt-get install -y --no-install-recommends python3" >&2
    exit 1
fi

# to_rgba FILE: rewrites an 8-bit RGB PNG as 8-bit RGBA; leaves RGBA files alone.
to_rgba() {
    python3 - "$1" <<'PY'
import struct, sys, zlib

path = sys.argv[1]
data = open(path, "rb").read()
pos, idat, header = 8, b"", None
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    pos += 12 + n
    if kind == b"IHDR":
        header = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
w, h, depth, colour, _, _, interlace = header
if colour == 6:
    sys.exit(0)
if depth != 8 or colour != 2 or interlace != 0:
    sys.exit("render.sh: unexpected PNG layout in " + path)

raw, stride, out = zlib.decompress(idat), w * 3, bytearray()
prev, i = bytearray(stride), 0
for _ in range(h):
    kind, row = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    if kind == 1:
        for x in range(3, stride):
            row[x] = (row[x] + row[x - 3]) & 255
    elif kind == 2:
        for x in range(stride):
            row[x] = (row[x] + prev[x]) & 255
    elif kind == 3:
        for x in range(stride):
            left = row[x - 3] if x >= 3 else 0
            row[x] = (row[x] + ((left + prev[x]) >> 1)) & 255
    elif kind == 4:
        for x in range(stride):
            a = row[x - 3] if x >= 3 else 0
            b = prev[x]
            c = prev[x - 3] if x >= 3 else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            row[x] = (row[x] + pred) & 255
    rgba = bytearray(w * 4)
    rgba[0::4], rgba[1::4], rgba[2::4] = row[0::3], row[1::3], row[2::3]
    rgba[3::4] = b"\xff" * w
    out += b"\0" + rgba
    prev = row

def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b""))
PY
}

render() { # render SVG SIZE FILE
    mkdir -p "$(dirname "$3")"
    rsvg-convert --format=png --width="$2" --height="$2" --output="$3.tmp" "$1"
    to_rgba "$3.tmp"
    mv "$3.tmp" "$3"
    echo "  $3" | sed "s|$root/||"
}

echo "render.sh: writing"
render "$master" 1024 "$out/pelto_vududed_icon.png"
for n in 16 32 48 64 128 256 512; do
    src=$master
    [ "$n" -eq 16 ] && src=$small
    render "$src" "$n" "$out/hicolor/${n}x${n}/apps/pelto_vududed.png"
done
mkdir -p "$out/hicolor/scalable/apps"
cp "$master" "$out/hicolor/scalable/apps/pelto_vududed.svg"
echo "  assets/branding/hicolor/scalable/apps/pelto_vududed.svg"

# The macOS icon set: the PNG renderings above under the icon types that macOS reads for each size (a "@2x"
# type takes the picture of twice the size). Entries are an OSType and a length that counts its own 8 bytes.
python3 - "$out" <<'PY'
import struct, sys

out = sys.argv[1]
types = [("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128), ("ic08", 256), ("ic09", 512), ("ic10", 1024),
         ("ic11", 32), ("ic12", 64), ("ic13", 256), ("ic14", 512)]
body = b""
for kind, n in types:
    path = f"{out}/pelto_vududed_icon.png" if n == 1024 else f"{out}/hicolor/{n}x{n}/apps/pelto_vududed.png"
    png = open(path, "rb").read()
    body += kind.encode() + struct.pack(">I", 8 + len(png)) + png
with open(f"{out}/pelto_vududed.icns", "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
echo "  assets/branding/pelto_vududed.icns"
