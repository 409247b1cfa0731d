// @ts-check
// Screenshots of the small windows (stop, quit, about, still-open) in Debian's
// Chromium over the mock shell, light and dark, with the layout fact a picture
// alone would not prove: nothing spills out of the window.
// Usage: node tests/window-screens.js <built page folder> <screenshot folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './chromium.js';
import { servePage } from './page-server.js';
import { linux, openShot } from './shots.js';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) throw new Error('usage: window-screens.js <dist> <out>');
mkdirSync(out, { recursive: true });

const server = await servePage(dist);
const port = server.port;

const confirm = { sharing: true, readers: 0, name: null, shared: [], downloading: [], receiving: [], following: false };
const base = {
  app_state: linux,
  start_at_login: { on: true, told: true },
  about_view: { version: '0.2.0', copyright: '© 2026 the Lumbrel authors' },
  still_open_view: { platform: 'linux', tray: true },
  receiver_name: { kind: 'linux', name: null },
  relays: { urls: ['https://relay.example.org:443'], off: false, label: 'relays: https://relay.example.org:443' },
};

/** @type {{ name: string, fragment: string, width: number, height: number, replies?: Record<string, unknown>, errors?: Record<string, unknown> }[]} */
const shots = [
  { name: 'stop', fragment: `#stop/${'ab'.repeat(32)}`, width: 420, height: 230, replies: { confirm_view: { ...confirm, name: 'Holiday photos 2026', readers: 2 } } },
  { name: 'stop-damaged', fragment: '#stop/zz', width: 420, height: 230, errors: { confirm_view: 'not a coffer id' } },
  { name: 'quit', fragment: '#quit', width: 420, height: 300, replies: { confirm_view: confirm } },
  {
    name: 'quit-receiving', fragment: '#quit', width: 420, height: 370,
    replies: { confirm_view: { ...confirm, downloading: ['Holiday photos 2026', 'תמונות מהחופשה'], receiving: ['Music from Bo', 'Family videos', 'x'.repeat(120)] } },
  },
  { name: 'about', fragment: '#about', width: 500, height: 720 },
  { name: 'still-open-tray', fragment: '#still-open', width: 520, height: 600 },
  { name: 'still-open-key', fragment: '#still-open', width: 520, height: 600, replies: { still_open_view: { platform: 'linux', tray: false } } },
];

const context = await launchChromium();
/** @type {string[]} */
const failures = [];
for (const dark of [false, true]) {
  for (const shot of shots) {
    const name = `${shot.name}${dark ? '-dark' : ''}`;
    const scenario = { replies: { ...base, ...shot.replies }, errors: shot.errors ?? {} };
    const { page, problems } = await openShot(context, { ...shot, port, dark, scenario });
    await page.waitForSelector('main.card .actions button');
    await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux' || !!document.querySelector('p.error'));
    await page.screenshot({ path: join(out, `${name}.png`) });
    const facts = await page.evaluate(() => ({
      scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
      font: getComputedStyle(document.body).fontFamily,
    }));
    if (facts.scrolls) failures.push(`${name}: the window scrolls`);
    if (!facts.font.startsWith('Cantarell') && !shot.errors) failures.push(`${name}: wrong font ${facts.font}`);
    if (problems.length) failures.push(`${name}: page errors: ${problems.join('; ')}`);
    await page.close();
  }
}
await context.close();
server.close();
for (const failure of failures) console.error(failure);
console.log(`${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
