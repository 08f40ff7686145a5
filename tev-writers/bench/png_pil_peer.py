"""PIL's palette path for the PNG bench: quantize an RGBA texture to at
most 256 colours and save it as PNG. Prints the seconds of quantize + save.

Usage: png_pil_peer.py RAW_RGBA WIDTH HEIGHT OUT.png
"""
import sys
import time

from PIL import Image

raw, w, h, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
img = Image.frombytes("RGBA", (w, h), open(raw, "rb").read())
t0 = time.perf_counter()
q = img.quantize(colors=256, method=Image.Quantize.FASTOCTREE)
q.save(out, format="PNG")
print(f"{time.perf_counter() - t0:.4f}")
