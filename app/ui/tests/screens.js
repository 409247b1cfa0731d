// @ts-check
// Screenshots of the built page in Debian's Chromium over the mock shell, and
// the layout facts a screenshot alone would not prove: the page never scrolls,
// the verbs stand side by side from 412px of content, the platform picks the font.
// Usage: node tests/screens.js <built page folder> <screenshot folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './chromium.js';
import { servePage } from './page-server.js';
import { cofferItem as coffer, linux, mainBase as base, openShot, receivedItem as item } from './shots.js';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) throw new Error('usage: screens.js <dist> <out>');
mkdirSync(out, { recursive: true });

const server = await servePage(dist);
const port = server.port;

const lists = {
  coffers: [coffer('a', 'Holiday photos 2026', 'on', 3), coffer('b', 'Thesis drafts', 'off')],
  received: [item('r', 'Music from Bo', 'downloading', { done: 420, total: 1000 }), item('s', 'Family videos', 'up_to_date')],
};
const long = 'A very long coffer name that goes on and on without any end in sight, '.repeat(3) +
  'Unbreakable_'.repeat(12);

/** @type {{ name: string, replies?: Record<string, unknown>, dark?: boolean, width?: number }[]} */
const shots = [
  { name: 'empty' },
  { name: 'lists', replies: lists },
  { name: 'failed-row', replies: { coffers: [coffer('f', 'Shared drive', 'failed')], received: [item('x', 'Old backup', 'stopped')] } },
  { name: 'problem', replies: { ...lists, app_problem: { kind: 'failed', message: 'The Lumbrel folder cannot be read.\nCheck the disk, then start Lumbrel again.' } } },
  { name: 'login-notice', replies: { start_at_login: { on: true, told: false } } },
  { name: 'long-names', replies: { coffers: [coffer('l', long, 'on', 1), coffer('h', '<b>not bold</b> & <i>not italic</i>', 'starting')], received: [item('q', 'תמונות מהחופשה שלנו בים', 'paused'), item('p', 'صور العائلة ‏2026', 'waiting_sender')] } },
  { name: 'dark', replies: lists, dark: true },
  { name: 'dark-problem', replies: { ...lists, app_problem: { kind: 'failed', message: 'Something on this computer failed.' }, start_at_login: { on: true, told: false } }, dark: true },
  { name: 'no-platform', replies: { ...lists, app_state: { ...linux, platform: '' } } },
  { name: 'narrow', replies: lists, width: 485 },
];

const context = await launchChromium();
/** @type {string[]} */
const failures = [];
for (const shot of shots) {
  const scenario = { replies: { ...base, ...shot.replies } };
  const { page, problems } = await openShot(context, { port, width: shot.width ?? 700, height: 600, dark: shot.dark, scenario });
  await page.waitForSelector('main.card.window .verbs');
  await page.screenshot({ path: join(out, `${shot.name}.png`) });
  const facts = await page.evaluate(() => {
    const verbs = [...document.querySelectorAll('.verb')].map((el) => el.getBoundingClientRect().top);
    const card = document.querySelector('main.card.window')?.getBoundingClientRect();
    return {
      scrolls: document.documentElement.scrollHeight > innerHeight || document.body.scrollHeight > innerHeight,
      sideBySide: verbs.length === 2 && verbs[0] === verbs[1],
      contentWidth: document.querySelector('.verbs')?.getBoundingClientRect().width ?? 0,
      cardInside: !!card && card.bottom <= innerHeight && card.right <= innerWidth,
      font: getComputedStyle(document.body).fontFamily,
      platform: document.documentElement.dataset.platform ?? null,
    };
  });
  /** @param {boolean} ok @param {string} what */
  const expect = (ok, what) => ok || failures.push(`${shot.name}: ${what} (${JSON.stringify(facts)})`);
  expect(!facts.scrolls && facts.cardInside, 'the page scrolls or the card leaves the window');
  expect(facts.sideBySide === facts.contentWidth >= 412, 'the verbs are not side by side exactly from 412px');
  const wantsLinux = shot.name !== 'no-platform';
  expect(facts.platform === (wantsLinux ? 'linux' : null), 'wrong data-platform');
  expect(wantsLinux ? facts.font.startsWith('Cantarell') : facts.font.startsWith('system-ui'), 'wrong font');
  expect(problems.length === 0, `page errors: ${problems.join('; ')}`);
  await page.close();
}
// The width at which the verbs switch must be exactly 412px of content.
{
  const { page } = await openShot(context, { port, width: 486, height: 600, scenario: { replies: base } });
  for (const [width, side] of [[486, true], [485, false]]) {
    await page.setViewportSize({ width: Number(width), height: 600 });
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    await page.waitForSelector('.verb');
    const tops = await page.$$eval('.verb', (els) => els.map((el) => el.getBoundingClientRect().top));
    if ((tops[0] === tops[1]) !== side) failures.push(`window ${width}px: verbs side by side should be ${side}`);
  }
  await page.close();
}
await context.close();
server.close();
for (const failure of failures) console.error(failure);
console.log(`${shots.length - new Set(failures.map((f) => f.split(':')[0])).size} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
