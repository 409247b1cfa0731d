// @ts-check
// What the screenshot scripts share: the fixtures of the main window's lists and
// opening one page of the built page over the mock shell, with its errors caught.
import { installMockShell } from './mock-shell.js';

export const linux = { platform: 'linux', explain_local_network: false, move_keys: null };

/** The main window's answers before any list holds anything. */
export const mainBase = { app_state: linux, coffers: [], received: [], app_problem: null, start_at_login: { on: false, told: true } };

/** A row of `received`. @param {string} id @param {string} name @param {string} state @param {object} [extra] */
export const receivedItem = (id, name, state, extra = {}) => ({
  id, name, state, waiting: false, done: 0, total: 0, folder: '/home/ann/Downloads', paused: false,
  saved_as: { lines: [], files: 0, more: 0 }, left_out: [], message: null, since_ms: null,
  local_network_declined: false, ...extra,
});

/** A row of `coffers`. @param {string} id @param {string} name @param {string} sharing @param {number} [readers] @param {string | null} [doing] */
export const cofferItem = (id, name, sharing, readers = 0, doing = null) => ({ id, name, sharing, doing, readers });

const mock = installMockShell.toString();

/**
 * Opens the page in a new tab of `context`; `respond` is the source text of a
 * responder function run in the page before the scenario's data answers.
 * @param {import('playwright-core').BrowserContext} context
 * @param {{ port: number, width: number, height: number, dark?: boolean, fragment?: string,
 *           scenario: object, respond?: string }} shot
 */
export async function openShot(context, shot) {
  const page = await context.newPage();
  await page.setViewportSize({ width: shot.width, height: shot.height });
  await page.emulateMedia({ colorScheme: shot.dark ? 'dark' : 'light' });
  await page.addInitScript(`(${mock})(window, ${JSON.stringify(shot.scenario)}, ${shot.respond ?? 'undefined'})`);
  /** @type {string[]} */
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => message.type() === 'error' && problems.push(message.text()));
  await page.goto(`http://127.0.0.1:${shot.port}/index.html${shot.fragment ?? ''}`);
  return { page, problems };
}
