// @ts-check
// Screenshots of the main window's views in Debian's Chromium over the mock
// shell, reached by clicking as a person would, light and dark, with the facts
// a picture alone would not prove: the page never scrolls as a whole, nothing
// leaves the window, the platform picks the font, no page errors.
// Usage: node tests/view-screens.js <built page folder> <screenshot folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './chromium.js';
import { servePage } from './page-server.js';
import { cofferItem, mainBase, openShot, receivedItem } from './shots.js';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) throw new Error('usage: view-screens.js <dist> <out>');
mkdirSync(out, { recursive: true });
const server = await servePage(dist);

const id = 'ab'.repeat(32);
const long = 'A very long name that goes on and on without any end in sight, '.repeat(2) + 'Unbreakable_'.repeat(10);

// The program's side for the send view: verdicts by path, a count that runs on, a measure that came back.
const sendProgram = `(cmd, args) => {
  const last = (p) => p.split('/').filter(Boolean).pop();
  if (cmd === 'choose_paths') return ['/work/Refused', '/home/ann/Projects/Counting', '/home/ann/Pictures/Trip', '/home/ann/Documents'];
  if (cmd === 'check_send') return args.paths.map((path) => {
    const base = { path, name: last(path), is_dir: true, why: null, ask: null, question: null };
    if (path.endsWith('Refused')) return { ...base, kind: 'refuse', why: 'This folder holds the Lumbrel folder itself, so it cannot be sent.' };
    if (path.endsWith('Documents')) return { ...base, kind: 'ask', ask: 'main', question: 'Send your whole Documents folder?' };
    return { ...base, kind: 'fine' };
  });
  if (cmd === 'measure') {
    if (args.path.endsWith('Trip')) return { files: 1234, bytes: 2500000000 };
    const files = args.path.endsWith('Documents') ? 3000 : 12500;
    setTimeout(() => window.__lumbrelShell({ kind: 'channel', channel: args.soFar.$channel, message: { files, bytes: 0 } }), 0);
    return new Promise(() => {});
  }
  if (cmd === 'send') return '${id}';
  return undefined;
}`;

const sharing = {
  state: 'on', message: null, has_link: true, readers: 2, bytes_per_second: 1500000, preparing: false,
  relay_only: null, giving_way: false, local_network_declined: false,
};
/** @param {string} name @param {object} [over] */
const entry = (name, over = {}) => ({ name, size: 2400000000, is_dir: true, linked: true, missing: false, left_out: false, place: 'Pictures', at_top: false, ...over });
/** @param {{ sharing?: object } & Record<string, unknown>} [over] */
const cofferView = (over = {}) => ({
  name: 'Holiday photos 2026', own_folder: true, folder_there: true, folder: '/home/ann/Lumbrel/Holiday photos 2026', problem: null,
  entries: [entry('Beach'), entry('Mountains', { size: null }), entry('Old camera', { missing: true }), entry('notes.txt', { is_dir: false, linked: false, size: 12000, place: null })],
  ...over, sharing: { ...sharing, ...over.sharing },
});
/** @param {string} r @param {string} kind @param {string | null} name @param {string} has @param {object} [extra] */
const reader = (r, kind, name, has, extra = {}) => ({ reader: r, kind, name, first_ms: Date.now() - 86400000, received_ms: Date.now() - 3600000, has, everything: true, percent: null, reason: null, ...extra });
const readers = [reader('1', 'linux', 'Studio', 'all'), reader('2', 'windows', null, 'downloading', { percent: 42 }), reader('3', 'macos', null, 'waiting', { reason: 'no_room' })];

/** @param {string} name @param {number} bytes */
const previewRow = (name, bytes, is_dir = true) => ({ name, shown: name, is_dir, files: 10, bytes, to_write: bytes });
/** @param {object} [over] */
const preview = (over = {}) => ({
  name: 'Music from Bo', partial: true, total: 0, to_write: 0, folder: '/home/ann/Downloads/Music from Bo', earlier: false,
  earlier_elsewhere: null, left: 80000000000,
  entries: [previewRow('Albums', 6200000000), previewRow('Live', 1800000000), previewRow('cover.png', 2000000, false)],
  saved_as: { lines: [{ path: 'Live/Set: one?', saved_as: 'Live/Set_ one_', files: 1 }, { path: 'Albums/AUX', saved_as: 'Albums/AUX_', files: 14 }], files: 15, more: 0 },
  ...over,
});
const choiceProgram = `(cmd, args) => {
  if (cmd === 'choice_ticks') return args.paths.map((p) => args.leftOut.includes(p.split('/')[0]) ? 'off' : args.leftOut.some((l) => l.startsWith(p + '/')) ? 'part' : 'on');
  if (cmd === 'preview_inside') return [{ name: args.folder + '/2019 Summer', shown: '2019 Summer', is_dir: true, files: 3, bytes: 900000000, to_write: 900000000 }];
  return undefined;
}`;

const received = [
  receivedItem('d', 'Music from Bo', 'downloading', { done: 2700000000, total: 8000000000, folder: '/home/ann/Downloads/Music from Bo',
    left_out: [{ shown: 'Live', inside: null, here: false }, { shown: 'Demos', inside: 'Albums', here: true }],
    saved_as: { lines: [{ path: 'Live/Set: one?', saved_as: 'Live/Set_ one_', files: 1 }], files: 1, more: 0 }, local_network_declined: true }),
  receivedItem('w', 'Family videos', 'waiting', { done: 1000000000, total: 4000000000, since_ms: Date.now() - 60000, message: 'The sender’s computer does not answer.' }),
  receivedItem('s', long, 'stopped', { message: 'No room left on the disk. Make some room, then press Try again.' }),
  receivedItem('p', 'Thesis', 'paused', { paused: true, done: 5000000, total: 9000000 }),
  receivedItem('l', 'Link from Cara', 'waiting_sender', { waiting: true, since_ms: Date.now() - 5 * 86400000 }),
];
const contents = {
  known: true, left_out: ['Live', 'Albums/Demos'], staying: [{ name: 'Albums/Demos', shown: 'Demos' }],
  entries: [
    { name: 'Albums', shown: 'Albums', is_dir: true, files: 100, bytes: 6200000000, tick: 'part', here: true, on_coffer: true },
    { name: 'Live', shown: 'Live', is_dir: true, files: 20, bytes: 1800000000, tick: 'off', here: false, on_coffer: true },
    { name: 'Old mixes', shown: 'Old mixes', is_dir: true, files: 4, bytes: 0, tick: 'on', here: true, on_coffer: false },
  ],
};

/** @typedef {import('playwright-core').Page} Page */
/** @param {Page} page @param {string} name */
const button = (page, name) => page.getByRole('button', { name, exact: true }).first();
/** @param {Page} page @param {string} name */
const verb = (page, name) => page.locator('.verb', { hasText: name }).click();
/** @param {Page} page @param {string} name */
const item = (page, name) => page.getByRole('menuitem', { name }).first();
/** @param {Page} page @param {string} link */
async function paste(page, link) {
  await verb(page, 'Receive');
  await page.locator('#the-link').fill(link);
  await button(page, 'Open').click();
}
/** @param {Page} page @param {string} name */
const openRow = (page, name) => page.locator('.row-button', { hasText: name }).first().click();

/** @type {{ name: string, replies?: Record<string, unknown>, respond?: string, steps: (page: Page) => Promise<unknown> }[]} */
const shots = [
  { name: 'send-empty', steps: (p) => verb(p, 'Send') },
  {
    name: 'send', respond: sendProgram,
    steps: async (p) => {
      await verb(p, 'Send');
      await button(p, 'Choose folders…').click();
      await p.getByText('counting… 12,500 files so far').waitFor();
      await p.getByText('counting… 3,000 files so far').waitFor();
    },
  },
  {
    name: 'send-rows', respond: sendProgram,
    steps: async (p) => {
      await verb(p, 'Send');
      await button(p, 'Choose folders…').click();
      await button(p, 'Send all of it').click();
      await p.locator('.chosen li').nth(3).waitFor();
    },
  },
  {
    name: 'link', respond: sendProgram,
    replies: { coffers: [cofferItem(id, 'Holiday photos 2026', 'starting')], coffer: cofferView({ sharing: { preparing: true } }) },
    steps: async (p) => {
      await verb(p, 'Send');
      await button(p, 'Choose folders…').click();
      await button(p, 'Send all of it').click();
      await p.locator('.chosen li').nth(3).waitFor();
      await button(p, 'Get the link').click();
      await p.getByText('See who gets it ›').waitFor();
    },
  },
  ...[
    ['sending', {}, async () => {}],
    ['sending-menus', {}, async (/** @type {Page} */ p) => { await button(p, 'More').click(); await button(p, '+ Add more').click(); }],
    ['sending-rename', {}, async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'Rename…').click(); }],
    ['sending-new-link', {}, async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'Make a new link…').click(); }],
    ['sending-remove', {}, async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'Remove from Lumbrel…').click(); }],
    ['sending-stopped', { sharing: { state: 'off', readers: 0 }, own_folder: true, folder_there: false }, async () => {}],
    ['sending-failed', { name: long, sharing: { state: 'failed', readers: 0, message: 'The network could not be started. Check it, then try again.', relay_only: 'Only through a relay: it is slower.' }, problem: { kind: 'failed', message: 'The folder “Beach” cannot be read.' } }, async () => {}],
  ].map(([name, over, more]) => ({
    name: /** @type {string} */ (name),
    replies: { coffers: [cofferItem(id, 'Holiday photos 2026', 'on', 2)], coffer: cofferView(/** @type {Record<string, unknown>} */ (over)), readers },
    steps: async (/** @type {Page} */ p) => {
      await openRow(p, 'Holiday photos 2026');
      await p.locator('.sending h1').waitFor();
      await /** @type {(p: Page) => Promise<void>} */ (more)(p);
    },
  })),
  { name: 'receive-paste', steps: (p) => verb(p, 'Receive') },
  { name: 'receive-looking', replies: { link_on_clipboard: 'https://lumbrel.app/s/#abc' }, respond: `(cmd) => cmd === 'preview_link' ? new Promise(() => {}) : undefined`, steps: (p) => verb(p, 'Receive') },
  { name: 'receive-away', replies: { preview_link: { kind: 'sender_away' } }, steps: (p) => paste(p, 'https://lumbrel.app/s/#abc') },
  { name: 'receive-known', replies: { preview_link: { kind: 'known', known: 'received', id, name: 'Music from Bo' } }, steps: (p) => paste(p, 'https://lumbrel.app/s/#abc') },
  { name: 'receive-seen', replies: { link_on_clipboard: 'https://lumbrel.app/s/#abc', preview_link: { kind: 'seen', preview: preview({ earlier_elsewhere: '/media/old/Music from Bo' }) }, preview_needs: 8002000000 }, steps: (p) => verb(p, 'Receive') },
  { name: 'receive-no-room', replies: { preview_link: { kind: 'seen', preview: preview({ left: 3000000000, partial: false }) }, preview_needs: 8002000000 }, steps: (p) => paste(p, 'https://lumbrel.app/s/#abc') },
  {
    name: 'receive-choose', respond: choiceProgram,
    replies: { preview_link: { kind: 'seen', preview: preview({ left: 3000000000 }) }, preview_needs: 2000000 },
    steps: async (p) => {
      await paste(p, 'https://lumbrel.app/s/#abc');
      await button(p, 'I want only some of it…').click();
      await p.getByRole('button', { name: 'Show what is inside' }).first().click();
      await p.locator('.deeper').waitFor();
    },
  },
  ...[
    ['received-downloading', 'Music from Bo', async () => {}],
    ['received-what', 'Music from Bo', async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'Choose what to get…').click(); await p.locator('.ask .entries').waitFor(); }],
    ['received-menu', 'Music from Bo', async (/** @type {Page} */ p) => { await button(p, 'More').click(); }],
    ['received-name', 'Family videos', async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'How the sender sees you…').click(); }],
    ['received-waiting', 'Family videos', async () => {}],
    ['received-stopped', 'A very long name', async () => {}],
    ['received-paused', 'Thesis', async (/** @type {Page} */ p) => { await button(p, 'More').click(); await item(p, 'Remove…').click(); }],
    ['waiting-link', 'Link from Cara', async () => {}],
  ].map(([name, row, more]) => ({
    name: /** @type {string} */ (name),
    replies: { received, received_contents: contents, receiver_name: { kind: 'linux', name: 'Studio' } },
    respond: choiceProgram,
    steps: async (/** @type {Page} */ p) => {
      await openRow(p, /** @type {string} */ (row));
      await p.locator('.screen h1').waitFor();
      await /** @type {(p: Page) => Promise<void>} */ (more)(p);
    },
  })),
];

const context = await launchChromium();
/** @type {string[]} */
const failures = [];
for (const dark of [false, true]) {
  for (const shot of shots) {
    const name = `${shot.name}${dark ? '-dark' : ''}`;
    const scenario = { replies: { ...mainBase, ...shot.replies } };
    const { page, problems } = await openShot(context, { port: server.port, width: 700, height: 600, dark, scenario, respond: shot.respond });
    page.setDefaultTimeout(5000);
    try {
      await page.waitForSelector('main.card.window .verbs');
      await shot.steps(page);
      await page.waitForTimeout(50);
      await page.screenshot({ path: join(out, `${name}.png`) });
      const facts = await page.evaluate(() => {
        const card = document.querySelector('main.card.window')?.getBoundingClientRect();
        return {
          scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
          cardInside: !!card && card.bottom <= innerHeight && card.right <= innerWidth,
          wide: (() => {
            const screen = document.querySelector('.screen');
            return !screen || screen.scrollWidth > screen.clientWidth;
          })(),
          font: getComputedStyle(document.body).fontFamily,
          platform: document.documentElement.dataset.platform ?? null,
        };
      });
      if (facts.scrolls || !facts.cardInside || facts.wide) failures.push(`${name}: something leaves the window ${JSON.stringify(facts)}`);
      if (facts.platform !== 'linux' || !facts.font.startsWith('Cantarell')) failures.push(`${name}: wrong platform look ${JSON.stringify(facts)}`);
    } catch (error) {
      failures.push(`${name}: ${error}`);
    }
    if (problems.length) failures.push(`${name}: page errors: ${problems.join('; ')}`);
    await page.close();
  }
}
await context.close();
server.close();
for (const failure of failures) console.error(failure);
console.log(`${shots.length * 2} screens, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
