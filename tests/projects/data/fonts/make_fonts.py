#!/usr/bin/python3
# Makes the small fixture fonts of the font catalogue tests (Debian's
# python3-fonttools). The outputs are committed; run again only to change them.
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables._n_a_m_e import NameRecord


def box():
    pen = TTGlyphPen(None)
    pen.moveTo((100, 0)); pen.lineTo((100, 700)); pen.lineTo((500, 700)); pen.lineTo((500, 0))
    pen.closePath()
    return pen.glyph()


def build(path, chars, names, mac_only=False, axes=None):
    glyphs = [".notdef"] + ["g%04X" % c for c in chars]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(glyphs)
    fb.setupCharacterMap({c: "g%04X" % c for c in chars})
    fb.setupGlyf({g: box() for g in glyphs})
    fb.setupHorizontalMetrics({g: (600, 100) for g in glyphs})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable(names, mac=mac_only)
    if mac_only:
        fb.font["name"].names = [n for n in fb.font["name"].names if n.platformID == 1]
    fb.setupOS2()
    fb.setupPost()
    if axes:
        fb.setupFvar(axes=axes, instances=[])
    fb.save(path)


build("inter-regular.ttf", [0x41], {"familyName": "Inter Display", "styleName": "Regular",
                                     "typographicFamily": "Inter"})
build("inter-bold.ttf", [0x41], {"familyName": "Inter", "styleName": "Bold"})
build("mac-only.ttf", [0x41], {"familyName": "Mac Family", "styleName": "Regular"}, mac_only=True)
build("latin-hebrew.ttf", [0x41, 0x5D0], {"familyName": "bravo", "styleName": "Regular"})
build("vary.TTF", [0x41, 0x416], {"familyName": "Alpha", "styleName": "Regular"},
      axes=[("wght", 100, 400, 900, "Weight")])
with open("not-a-font.ttf", "w") as f:
    f.write("this is not a font\n")
with open("notes.txt", "w") as f:
    f.write("notes\n")
