import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach } from 'vitest';
import { installMockShell } from './mock-shell.js';

type Scenario = Parameters<typeof installMockShell>[1];
type Responder = Parameters<typeof installMockShell>[2];

const mounted: Record<string, unknown>[] = [];

afterEach(() => {
  for (const component of mounted.splice(0)) unmount(component);
  document.body.innerHTML = '';
});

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
