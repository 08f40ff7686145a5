"""fontTools as the independent font reader of the tests.

measure FONT TEXT: prints the family and subfamily names (first Unicode or
Windows record), the sum of the advance widths of TEXT's glyphs and the
outline box height (highest yMax - lowest yMin) in font units, and unitsPerEm.
make KIND OUT: writes a small font whose family names are only Macintosh
records (KIND=mac), that has no family name (KIND=nofamily), or a plain
one (KIND=plain).
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont


def name_of(font, name_id):
    for rec in font['name'].names:
        if rec.nameID == name_id and (rec.platformID == 0 or (rec.platformID == 3 and rec.platEncID in (0, 1))):
            return rec.toUnicode()
    return None


def measure(path, text):
    font = TTFont(path)
    cmap = font.getBestCmap()
    hmtx = font['hmtx']
    glyf = font['glyf']
    advance = 0
    top = bottom = None
    for ch in text:
        name = cmap.get(ord(ch), '.notdef')
        advance += hmtx[name][0]
        glyph = glyf[name]
        if glyph.numberOfContours != 0:
            glyph.recalcBounds(glyf)
            top = glyph.yMax if top is None else max(top, glyph.yMax)
            bottom = glyph.yMin if bottom is None else min(bottom, glyph.yMin)
    height = 0 if top is None else top - bottom
    print(name_of(font, 1), name_of(font, 2), advance, height, font['head'].unitsPerEm, sep='|')


def make(kind, out):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(['.notdef', 'A'])
    fb.setupCharacterMap({ord('A'): 'A'})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)); pen.lineTo((500, 700)); pen.lineTo((1000, 0)); pen.closePath()
    fb.setupGlyf({'.notdef': TTGlyphPen(None).glyph(), 'A': pen.glyph()})
    fb.setupHorizontalMetrics({'.notdef': (500, 0), 'A': (1000, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': 'Hand', 'styleName': 'Regular'}, mac=True)
    names = fb.font['name']
    if kind == 'plain':
        pass
    elif kind == 'mac':
        names.names = [r for r in names.names if not (r.nameID == 1 and r.platformID != 1)]
    else:
        names.names = [r for r in names.names if r.nameID != 1]
    fb.setupOS2()
    fb.setupPost()
    fb.save(out)


if sys.argv[1] == 'measure':
    measure(sys.argv[2], sys.argv[3])
else:
    make(sys.argv[2], sys.argv[3])
