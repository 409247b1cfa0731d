import { expect, it } from 'vitest';
import WaitingLinkView from '../src/WaitingLinkView.svelte';
import type { ReceivedItem } from '../src/types';
import { click, settle, showPiece, text } from './render';

const entry = (over: Partial<ReceivedItem> = {}): ReceivedItem => ({
  id: 'w1',
  name: 'two\nlines <b>x</b>',
  folder: null,
  paused: false,
  waiting: true,
  saved_as: { lines: [], files: 0, more: 0 },
  left_out: [],
  state: 'waiting_sender',
  message: null,
  done: 0,
  total: 0,
  since_ms: null,
  local_network_declined: false,
  ...over,
});
const march3 = new Date(2026, 2, 3, 10).getTime();

it.each([
  [{}, ['… Waiting for the sender'], false],
  [{ since_ms: march3, state: 'an unknown state' }, [`… Waiting for the sender since ${new Date(march3).toLocaleDateString(undefined, { day: 'numeric', month: 'long' })}`], false],
  [{ state: 'wait_ended' }, ['The sender did not answer for 30 days'], true],
  [{ state: 'stopped', message: 'The folder is gone.' }, ['✕ Stopped'], false],
])('status %j', async (over, first, outline) => {
  const { root } = showPiece(WaitingLinkView, { entry: entry(over), onForgotten: () => {} });
  expect(text(root, '.status p:first-child')).toEqual(first);
  expect(root.querySelector('.status button')?.classList.contains('danger-outline')).toBe(outline);
  expect(root.querySelector('h1 b')).toBeNull();
  expect(root.querySelector('h1')?.getAttribute('title')).toBe('two\nlines <b>x</b>');
});

it('removes after asking; a failure keeps the dialog with its buttons', async () => {
  let fail = true;
  let forgotten = 0;
  const { root, shell } = showPiece(WaitingLinkView, { entry: entry(), onForgotten: () => forgotten++ }, {}, (cmd) => {
    if (cmd === 'forget_received_coffer' && fail) throw 'The link could not be removed.';
    return undefined;
  });
  click(root, 'button', 'Remove…');
  expect(document.activeElement?.textContent).toBe('Cancel');
  click(root, '.dialog button.danger');
  expect(text(root, '.dialog p.muted')).toEqual(['Removing… please wait.']);
  await settle();
  expect(text(root, 'p.error')).toEqual(['The link could not be removed.']);
  expect(root.querySelector<HTMLButtonElement>('.dialog button.danger')?.disabled).toBe(false);
  fail = false;
  click(root, '.dialog button.danger');
  await settle();
  expect(forgotten).toBe(1);
  expect(shell.calls.filter((c) => c.cmd === 'forget_received_coffer').at(-1)?.args).toEqual({ cofferId: 'w1' });
});
