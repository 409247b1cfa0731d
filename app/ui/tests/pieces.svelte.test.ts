import { flushSync } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import EntryTree from '../src/EntryTree.svelte';
import LeftOutSummary from '../src/LeftOutSummary.svelte';
import LocalNetworkNotice from '../src/LocalNetworkNotice.svelte';
import ReadersList from '../src/ReadersList.svelte';
import SavedAsNotice from '../src/SavedAsNotice.svelte';
import type { ReaderRow, SavedAsNote, TreeRow } from '../src/types';
import { tickFor, ticksFor } from './fake-program';
import { click, deferred, hostile, settle, showPiece, text } from './render';

const lines = (count: number) =>
  Array.from({ length: count }, (_, i) => ({ path: `p${i}`, saved_as: `s${i}`, files: i === 0 ? 3 : 1 }));
const note = (count: number, more = 0): SavedAsNote => ({ lines: lines(count), files: count, more });

describe('SavedAsNotice', () => {
  it.each([
    [10, 0, null, 10],
    [11, 0, 'Show all 11', 10],
    [200, 5, 'Show all 205', 10],
  ])('%i lines and %i more', (count, more, button, listed) => {
    const { root } = showPiece(SavedAsNotice, { list: note(count, more), coming: true });
    expect(root.querySelectorAll('li')).toHaveLength(listed);
    expect(text(root, 'button')).toEqual(button ? [button] : []);
    expect(text(root, 'li')[0]).toBe('p0 is saved as s0(3 files)');
    expect(text(root, 'li')[1]).toBe('p1 is saved as s1');
  });

  it('lists every line with the names it could not send, then fewer again', () => {
    const { root } = showPiece(SavedAsNotice, { list: note(200, 5) });
    click(root, 'button');
    expect(root.querySelectorAll('li')).toHaveLength(200);
    expect(text(root, 'p.muted')).toEqual(['… and 5 more names (see the folder).']);
    expect(text(root, 'button')).toEqual(['Show fewer']);
    click(root, 'button');
    expect(root.querySelectorAll('li')).toHaveLength(10);
    expect(text(root, 'p.muted')).toEqual([]);
  });

  it('shows nothing without lines', () => {
    const { root } = showPiece(SavedAsNotice, { list: { lines: [], files: 0, more: 0 } });
    expect(root.textContent?.trim()).toBe('');
  });
});

describe('names from peers stay text', () => {
  it.each(hostile)('%j', (name) => {
    const { root } = showPiece(SavedAsNotice, {
      list: { lines: [{ path: name, saved_as: name, files: 1 }], files: 1, more: 0 },
    });
    const summary = showPiece(LeftOutSummary, { list: [{ inside: name, shown: name }] }).root;
    for (const r of [root, summary]) {
      expect(r.querySelectorAll('img, script')).toHaveLength(0);
      for (const bdi of r.querySelectorAll('bdi')) expect(bdi.textContent).toBe(name);
    }
    expect(root.querySelectorAll('bdi')).toHaveLength(2);
    expect(summary.querySelectorAll('bdi')).toHaveLength(2);
  });
});

it('LocalNetworkNotice shows one failure at a time', async () => {
  let fail = true;
  const { root, shell } = showPiece(LocalNetworkNotice, { other: 'the sender' }, {}, (cmd) => {
    if (cmd === 'open_local_network_settings' && fail) throw 'System Settings could not be opened.';
    return undefined;
  });
  expect(text(root, 'p.error')[0]).toBe(
    'This is slow: the sender is on your network, but Lumbrel is not allowed to reach it. (System Settings → Privacy & Security → Local Network)',
  );
  click(root, 'button', 'Open Settings');
  await settle();
  expect(text(root, 'p.error').slice(1)).toEqual(['System Settings could not be opened.']);
  fail = false;
  click(root, 'button', 'Open Settings');
  await settle();
  expect(text(root, 'p.error')).toHaveLength(1);
  expect(shell.calls.filter((c) => c.cmd === 'open_local_network_settings')).toHaveLength(2);
});

const reader = (i: number, over: Partial<ReaderRow> = {}): ReaderRow => ({
  reader: String(i).padStart(64, '0'),
  kind: 'linux',
  name: `R${i}`,
  first_ms: 0,
  received_ms: 0,
  has: 'all',
  everything: true,
  percent: null,
  reason: null,
  ...over,
});

describe('ReadersList', () => {
  it('shows five of seven readers, with the rest counted', async () => {
    const rows = Array.from({ length: 7 }, (_, i) => reader(i));
    const { root, shell } = showPiece(ReadersList, { cofferId: 'c1' }, { replies: { readers: rows } });
    await settle();
    expect(root.querySelector('section')?.hidden).toBe(false);
    expect(text(root, 'li')).toHaveLength(5);
    expect(text(root, 'li > span')[0]).toBe('R0 (Linux PC) has all of it, up to date.');
    expect(text(root, 'p b')).toEqual(['Everyone who received it is up to date.']);
    expect(text(root, '.row .muted')).toEqual(['and 2 more']);
    click(root, 'button', 'Clear this list');
    click(root, 'button.remove');
    await settle();
    const removes = shell.calls.filter((c) => c.cmd === 'remove_readers').map((c) => c.args);
    expect(removes).toEqual([
      { cofferId: 'c1', reader: null },
      { cofferId: 'c1', reader: rows[0]?.reader },
    ]);
  });

  it.each([
    [false, true, null],
    [true, false, 'Nobody has opened the link yet.'],
  ])('with no readers and nobodyNow %s: hidden %s', async (nobodyNow, hidden, said) => {
    const { root } = showPiece(ReadersList, { cofferId: 'c1', nobodyNow }, { replies: { readers: [] } });
    await settle();
    expect(root.querySelector('section')?.hidden).toBe(hidden);
    expect(text(root, 'p.muted')).toEqual(said ? [said] : []);
  });

  it('one download takes the up-to-date line away', async () => {
    const rows = [reader(1), reader(2, { has: 'downloading' })];
    const { root } = showPiece(ReadersList, { cofferId: 'c1' }, { replies: { readers: rows } });
    await settle();
    expect(text(root, 'p b')).toEqual([]);
    expect(text(root, 'li > span')[1]).toBe('R2 (Linux PC) is downloading: 0%.');
  });

  it('loads once per burst of its own coffer, never for another, newest answer only', async () => {
    vi.useFakeTimers();
    try {
      const answers: ReturnType<typeof deferred<ReaderRow[]>>[] = [];
      const { root, shell } = showPiece(ReadersList, { cofferId: 'c1' }, {}, (cmd) => {
        if (cmd !== 'readers') return undefined;
        const answer = deferred<ReaderRow[]>();
        answers.push(answer);
        return answer.promise;
      });
      await vi.advanceTimersByTimeAsync(0);
      expect(answers).toHaveLength(1);
      shell.emit('readers-changed', { coffer_id: 'other' });
      await vi.advanceTimersByTimeAsync(300);
      expect(answers).toHaveLength(1);
      shell.emit('readers-changed', { coffer_id: 'c1' });
      shell.emit('readers-changed', { coffer_id: 'c1' });
      await vi.advanceTimersByTimeAsync(100);
      shell.emit('readers-changed', { coffer_id: 'c1' });
      await vi.advanceTimersByTimeAsync(150);
      expect(answers).toHaveLength(2);
      // The newer answer comes first; the older one arriving late must not undo it.
      answers[1]?.resolve([reader(2, { name: 'new' })]);
      await vi.advanceTimersByTimeAsync(0);
      answers[0]?.resolve([reader(1, { name: 'old' })]);
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
      expect(text(root, 'bdi')).toEqual(['new']);
    } finally {
      vi.useRealTimers();
    }
  });
});

const row = (name: string, is_dir = false, bytes = 1000): TreeRow => ({
  name,
  shown: name.split('/').pop() ?? name,
  is_dir,
  bytes,
});

describe('EntryTree', () => {
  const inside = [row('F/a', false, 5), row('F/b', false, 5)];
  const program = (failTick = false) => (cmd: string, args: Record<string, any>) => {
    if (cmd === 'choice_ticks') return ticksFor(args.leftOut, args.paths);
    if (cmd === 'choice_tick') {
      if (failTick) throw 'That could not be changed.';
      return tickFor(args.leftOut, args.path, args.on, args.siblings);
    }
    return undefined;
  };
  const boxes = (root: ParentNode) =>
    [...root.querySelectorAll<HTMLInputElement>('input[type=checkbox]')].map((box) =>
      box.indeterminate ? 'part' : box.checked ? 'on' : 'off',
    );

  it('opens a lone folder, and a tick inside after None makes the folder "part"', async () => {
    const props = $state({
      rows: [row('F', true)],
      leftOut: ['F'] as string[],
      none: false,
      loadInside: async () => inside,
      onFailure: (_: string) => {},
    });
    const { root, shell } = showPiece(EntryTree, props, {}, program());
    await settle();
    expect(text(root, '.name')).toEqual(['F/', 'a', 'b']);
    expect(root.querySelector('.arrow')?.getAttribute('aria-expanded')).toBe('true');
    expect(boxes(root)).toEqual(['off', 'off', 'off']);
    expect(root.querySelectorAll('li.deeper')).toHaveLength(2);
    root.querySelectorAll<HTMLInputElement>('input')[1]?.click();
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'choice_tick')?.args).toEqual({
      leftOut: ['F'],
      path: 'F/a',
      on: true,
      siblings: ['F/a', 'F/b'],
    });
    expect(boxes(root)).toEqual(['part', 'on', 'off']);
  });

  it('puts the box back when a tick fails', async () => {
    const failures: string[] = [];
    const { root } = showPiece(
      EntryTree,
      { rows: [row('a'), row('b')], leftOut: [], onFailure: (t: string) => failures.push(t) },
      {},
      program(true),
    );
    await settle();
    root.querySelector<HTMLInputElement>('input')?.click();
    await settle();
    expect(boxes(root)).toEqual(['on', 'on']);
    expect(failures).toEqual(['That could not be changed.']);
    expect(root.querySelector<HTMLInputElement>('input')?.disabled).toBe(false);
  });

  it('keeps only the newest tick states', async () => {
    const answers: ReturnType<typeof deferred<string[]>>[] = [];
    const props = $state({ rows: [row('a')], leftOut: [] as string[], onFailure: () => {} });
    const { root } = showPiece(EntryTree, props, {}, (cmd) => {
      if (cmd !== 'choice_ticks') return undefined;
      const answer = deferred<string[]>();
      answers.push(answer);
      return answer.promise;
    });
    await settle();
    props.leftOut = ['a'];
    await settle();
    answers[1]?.resolve(['off']);
    await settle();
    answers[0]?.resolve(['on']);
    await settle();
    expect(boxes(root)).toEqual(['off']);
  });

  it('marks rows gone from the coffer only where the file list is known', async () => {
    const gone = { ...row('G', true), on_coffer: false };
    for (const known of [true, false]) {
      const { root } = showPiece(
        EntryTree,
        { rows: [gone], leftOut: [], known, loadInside: async () => [], onFailure: () => {} },
        {},
        program(),
      );
      await settle();
      expect(root.querySelector('button.arrow')).toBeNull();
      expect(text(root, '.size')).toEqual(known ? ['not on the coffer now'] : []);
      root.remove();
    }
  });
});
