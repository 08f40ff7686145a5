"""Independent checks of a drawing: it parses as XML, and rsvg-convert renders
it; prints the element counts, then the RGB of each pixel asked for
("x,y" arguments after the SVG path), or for the argument "ink" the box
"ink=left,top,right,bottom" of the pixels that are not white."""
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from PIL import Image

svg_path = sys.argv[1]
root = ET.parse(svg_path).getroot()
counts = {}
for element in root.iter():
    tag = element.tag.split('}')[-1]
    counts[tag] = counts.get(tag, 0) + 1
print(' '.join(f'{k}={counts[k]}' for k in sorted(counts)))
with tempfile.TemporaryDirectory() as tmp:
    png = tmp + '/out.png'
    subprocess.run(['rsvg-convert', '-o', png, svg_path], check=True)
    image = Image.open(png).convert('RGB')
    for where in sys.argv[2:]:
        if where == 'ink':
            box = Image.eval(image.convert('L'), lambda v: 255 if v < 250 else 0).getbbox()
            print('ink=' + (','.join(str(v) for v in (box[0], box[1], box[2] - 1, box[3] - 1)) if box else 'none'))
            continue
        x, y = (int(v) for v in where.split(','))
        print('%d,%d=%02X%02X%02X' % ((x, y) + image.getpixel((x, y))))
