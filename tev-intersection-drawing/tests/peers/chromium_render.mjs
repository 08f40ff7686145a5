// Renders a drawing in Debian's chromium (headless, through playwright-core
// from the front end's locked packages) and prints the RGB of each pixel
// asked for, as "x,y=RRGGBB" lines.
//
//   node chromium_render.mjs NODE_MODULES DRAWING.svg x,y ...
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [modules, svgPath, ...where] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'noop.js'));
const { chromium } = require('playwright-core');

const svg = readFileSync(svgPath, 'utf8');
const browser = await chromium.launch({
  executablePath: process.env.FERROX_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run'],
});
try {
  const page = await browser.newPage();
  const pixels = await page.evaluate(async ({ text, points }) => {
    const image = new Image();
    image.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(text)));
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, { text: svg, points: where.map((w) => w.split(',').map(Number)) });
  where.forEach((w, i) => {
    console.log(`${w}=${pixels[i].map((v) => v.toString(16).padStart(2, '0').toUpperCase()).join('')}`);
  });
} finally {
  await browser.close();
}
