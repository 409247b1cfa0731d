import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach } from 'vitest';
import PageRoot from '../src/PageRoot.svelte';
import { installMockShell } from './mock-shell.js';

type Scenario = Parameters<typeof installMockShell>[1];
type Responder = Parameters<typeof installMockShell>[2];

const mounted: Record<string, unknown>[] = [];

afterEach(() => {
  for (const component of mounted.splice(0)) unmount(component);
  document.body.innerHTML = '';
  delete document.documentElement.dataset.platform;
  window.location.hash = '';
});

/** Lets every pending reply and event reach the page, then draws. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
  }
}

/** A reply the test hands over when it chooses. */
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const mainDefaults = {
  app_state: { platform: 'linux', explain_local_network: false, move_keys: null },
  coffers: [],
  received: [],
  app_problem: null,
  start_at_login: { on: false, told: true },
};

export const linuxState = { platform: 'linux', explain_local_network: false, move_keys: null };

/** Mounts the page at `fragment` over a mock shell. */
export async function showPage(scenario: Scenario, options: { fragment?: string; respond?: Responder } = {}) {
  window.location.hash = options.fragment ?? '';
  const replies = { ...mainDefaults, ...scenario.replies };
  const shell = installMockShell(window, { ...scenario, replies }, options.respond);
  const target = document.createElement('div');
  target.id = 'app';
  document.body.append(target);
  mounted.push(mount(PageRoot, { target }));
  await settle();
  return { shell, root: target };
}

export function text(root: ParentNode, selector: string): string[] {
  return [...root.querySelectorAll(selector)].map((el) => el.textContent?.replace(/\s+/g, ' ').trim() ?? '');
}

export function click(root: ParentNode, selector: string, label?: string): void {
  const candidates = [...root.querySelectorAll<HTMLElement>(selector)];
  const found = label ? candidates.find((el) => el.textContent?.includes(label)) : candidates[0];
  if (!found) throw new Error(`nothing to click: ${selector} ${label ?? ''}`);
  found.click();
  flushSync();
}

/** Mounts one component with `props` over a mock shell. */
export function showPiece<P extends Record<string, unknown>>(
  component: Component<P>,
  props: P,
  scenario: Scenario = {},
  respond?: Responder,
) {
  const shell = installMockShell(window, scenario, respond);
  const root = document.createElement('div');
  document.body.append(root);
  mounted.push(mount(component, { target: root, props }));
  flushSync();
  return { shell, root };
}

/** The hostile names every piece must show as plain text. */
export const hostile = [
  '<img src=x onerror=alert(1)>',
  '"><script>alert(1)</script>',
  'evil\u202Etxt.exe',
  'two\nlines',
  'x'.repeat(300),
];
