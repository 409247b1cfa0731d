import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import ReceivedCofferView from '../src/ReceivedCofferView.svelte';
import WhatToGetPanel from '../src/WhatToGetPanel.svelte';
import type { ContentsRow, ReceivedContents, ReceivedItem } from '../src/types';
import { tickFor, ticksFor } from './fake-program';
import { click, deferred, hostile, settle, showPiece, text } from './render';

const item = (over: Partial<ReceivedItem> = {}): ReceivedItem => ({
  id: 'r1',
  name: 'Music from Bo',
  folder: '/home/ann/Downloads/Music from Bo',
  paused: false,
  waiting: false,
  saved_as: { lines: [], files: 0, more: 0 },
  left_out: [],
  state: 'up_to_date',
  message: null,
  done: 0,
  total: 0,
  since_ms: null,
  local_network_declined: false,
  ...over,
});

type Respond = (cmd: string, args: Record<string, any>) => unknown;

const program: Respond = (cmd, args) => {
  if (cmd === 'choice_ticks') return ticksFor(args.leftOut, args.paths);
  if (cmd === 'choice_tick') return tickFor(args.leftOut, args.path, args.on, args.siblings);
  return undefined;
};

function showReceived(over: Partial<ReceivedItem> = {}, extra: Respond = () => undefined) {
  const forgotten: number[] = [];
  const shown = showPiece(
    ReceivedCofferView,
    { entry: item(over), onForgotten: () => forgotten.push(1) },
    { replies: { receiver_name: { kind: 'linux', name: null } } },
    (cmd, args) => extra(cmd, args) ?? program(cmd, args),
  );
  const menu = (label: string) => {
    click(shown.root, 'button[aria-label="More"]');
    click(shown.root, '[role="menuitem"]', label);
  };
  return { ...shown, forgotten, menu };
}

const today = new Date();
const nineThirty = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 9, 30).getTime();
const at = new Date(nineThirty).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

describe('ReceivedCofferView status', () => {
  it.each([
    [{ state: 'downloading' }, ['↓ Downloading… 0%', '0 MB of 0 MB', 'You can close this window. It goes on by itself, also after a restart.', 'When the sender adds or changes files, you get them too.']],
    [{ state: 'downloading', done: 1_500_000_000, total: 3_000_000_000 }, ['↓ Downloading… 50%', '1.5 GB of 3 GB', 'You can close this window. It goes on by itself, also after a restart.', 'When the sender adds or changes files, you get them too.']],
    [{ state: 'downloading', message: '1 file was not written: its name cannot be stored here.', done: 5e6, total: 1e7 }, ['! Not all here · 5 MB of 10 MB here', '1 file was not written: its name cannot be stored here.', 'When the sender adds or changes files, you get them too.']],
    [{ state: 'up_to_date' }, ['✓ All here', 'New files from the sender come by themselves.']],
    [{ state: 'getting_more' }, ['✓ All here so far', 'The sender is still counting a big folder. The rest comes by itself.']],
    [{ state: 'up_to_date', message: '1 file of yours was kept as it is.' }, ['✓ All here', '1 file of yours was kept as it is.', 'New files from the sender come by themselves.']],
    [{ state: 'waiting' }, ['! Waiting', 'It goes on by itself.', 'Try again']],
    [{ state: 'waiting', since_ms: nineThirty, message: 'The sender is away.', done: 1e9, total: 2e9 }, ['! Waiting · 1 GB of 2 GB here', `Since ${at}: The sender is away. It goes on by itself.`, 'Try again']],
    [{ state: 'waiting', message: 'The disk Lumbrel keeps its records on is full. It goes on when there is room.' }, ['! Waiting', 'The disk Lumbrel keeps its records on is full. It goes on when there is room.', 'Try again']],
    [{ state: 'waiting', message: 'Its folder was removed. Choose a folder to receive it into again.' }, ['! Waiting', 'Its folder was removed. Choose a folder to receive it into again.', 'Try again']],
    [{ state: 'paused' }, ['⏸ Paused', 'Resume']],
    [{ state: 'paused', done: 5e6, total: 1e7 }, ['⏸ Paused · 5 MB of 10 MB here', 'Resume']],
    [{ state: 'stopped' }, ['✕ Stopped', 'Something on this computer failed. What came so far is safe.', 'Try again']],
    [{ state: 'stopped', message: 'No room on the disk.' }, ['✕ Stopped', 'No room on the disk.', 'Try again']],
    [{ state: 'starting' }, ['Getting ready…']],
  ])('%j', (over, lines) => {
    const { root } = showReceived(over);
    expect(text(root, '.status > *').filter((t) => t !== '')).toEqual(lines);
    expect(root.querySelector('.status.stopped') !== null).toBe(over.state === 'stopped');
  });

  it('fills the bar by the whole percent, empty at a total of 0', () => {
    const width = (over: Partial<ReceivedItem>) =>
      showReceived({ state: 'downloading', ...over }).root.querySelector<HTMLElement>('.fill')?.style.width;
    expect(width({})).toBe('0%');
    expect(width({ done: 999, total: 1000 })).toBe('99%');
    expect(width({ done: 1000, total: 1000 })).toBe('100%');
  });

  it.each([
    [[{ shown: 'a', inside: null, here: false }, { shown: 'b', inside: 'F', here: false }], 'Not getting: a; b (inside F). Change…'],
    [[{ shown: 'a', inside: null, here: true }], 'No longer updated: a (it stays in your folder). Change…'],
    [[{ shown: 'a', inside: null, here: true }, { shown: 'b', inside: null, here: true }, { shown: 'c', inside: null, here: false }], 'Not getting: c. No longer updated: a and b (they stay in your folder). Change…'],
  ])('left out %j', (leftOut, line) => {
    const { root } = showReceived({ left_out: leftOut });
    expect(text(root, '.left-out')).toEqual([line]);
  });
});

describe('ReceivedCofferView actions', () => {
  it('offers Resume first when paused whatever the state, Pause otherwise', () => {
    const paused = showReceived({ paused: true, state: 'downloading' });
    click(paused.root, 'button[aria-label="More"]');
    expect(text(paused.root, '[role="menuitem"]')).toEqual([
      'Resume',
      'Choose what to get… Take some folders out, or add them back.',
      'Move to another folder…',
      'How the sender sees you…',
      'Remove… What you have stays in its folder.',
    ]);
    const running = showReceived();
    click(running.root, 'button[aria-label="More"]');
    expect(text(running.root, '[role="menuitem"]')[0]).toBe('Pause Then “Resume” here, when you want.');
  });

  it('Escape closes the menu and leaves a dialog; a click elsewhere leaves the menu open', async () => {
    const { root } = showReceived();
    click(root, 'button[aria-label="More"]');
    click(root, '.status');
    expect(root.querySelector('[role="menu"]')).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(root.querySelector('[role="menu"]')).toBeNull();
    click(root, 'button[aria-label="More"]');
    click(root, '[role="menuitem"]', 'Remove…');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(root.querySelector('[role="alertdialog"]')).not.toBeNull();
  });

  it('pauses, and shows a failed action under the status with the menu closed', async () => {
    const { root, shell, menu } = showReceived({}, (cmd) => {
      if (cmd === 'open_received_folder') throw 'This folder is not there any more (deleted or moved, or its disk is unplugged).';
      return undefined;
    });
    menu('Pause');
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'pause_received')?.args).toEqual({ cofferId: 'r1' });
    click(root, 'button', 'Open folder');
    await settle();
    expect(text(root, '.received > p.error')).toEqual([
      'This folder is not there any more (deleted or moved, or its disk is unplugged).',
    ]);
    expect(root.querySelector('[role="menu"]')).toBeNull();
  });

  it('moves into a chosen folder with the moving note; a cancelled picker changes nothing', async () => {
    const folders: (string | null)[] = [null, '/media/disk'];
    const moved = deferred<null>();
    const { root, shell, menu } = showReceived({}, (cmd) => {
      if (cmd === 'choose_folder') return folders.shift() ?? null;
      if (cmd === 'move_received') return moved.promise;
      return undefined;
    });
    menu('Move to another folder…');
    await settle();
    expect(root.querySelector('.received > p.muted')).toBeNull();
    expect(shell.calls.some((c) => c.cmd === 'move_received')).toBe(false);
    menu('Move to another folder…');
    await settle();
    expect(text(root, '.received > p.muted')).toEqual(['Moving… please wait. Big folders onto another disk take a while.']);
    moved.resolve(null);
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'move_received')?.args).toEqual({ cofferId: 'r1', into: '/media/disk' });
    expect(root.querySelector('.received > p.muted')).toBeNull();
  });

  it('removes after the dialog; a failure keeps it open with its buttons enabled again', async () => {
    let fail = true;
    const { root, menu, forgotten } = showReceived({}, (cmd) => {
      if (cmd === 'forget_received_coffer' && fail) throw 'This coffer is not received here any more.';
      return undefined;
    });
    menu('Remove…');
    expect(text(root, '#remove-received-title')).toEqual(['Remove “Music from Bo”?']);
    expect(text(root, '[role="alertdialog"] p')[0]).toBe(
      'New files from the sender stop coming. What you have stays in Downloads › Music from Bo.',
    );
    click(root, '[role="alertdialog"] button.danger');
    await settle();
    expect(root.querySelector('[role="alertdialog"]')).not.toBeNull();
    expect(root.querySelector<HTMLButtonElement>('[role="alertdialog"] button.danger')?.disabled).toBe(false);
    expect(text(root, '.received > p.error')).toEqual(['This coffer is not received here any more.']);
    fail = false;
    click(root, '[role="alertdialog"] button.danger');
    await settle();
    expect(forgotten).toEqual([1]);
  });

  it('shows how senders see this computer in its dialog', async () => {
    const { root, menu } = showReceived();
    menu('How the sender sees you…');
    await settle();
    expect(root.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('How senders see you');
    expect(text(root, '[role="dialog"] .seen p')).toEqual(['Senders see you as: a Linux PC. Change…']);
    click(root, '[role="dialog"] button', 'Close');
    expect(root.querySelector('[role="dialog"]')).toBeNull();
  });

  it.each(hostile)('keeps the name %j as text', (name) => {
    const { root } = showReceived({ name, left_out: [{ shown: name, inside: name, here: false }] });
    expect(root.querySelector('h1 bdi')?.textContent).toBe(name);
    expect(root.querySelector('h1')?.getAttribute('title')).toBe(name);
    expect(root.querySelectorAll('img, script')).toHaveLength(0);
  });
});

const content = (name: string, over: Partial<ContentsRow> = {}): ContentsRow => ({
  name,
  shown: name.split('/').at(-1) ?? name,
  is_dir: true,
  files: 1,
  bytes: 1000,
  tick: 'on',
  here: false,
  on_coffer: true,
  ...over,
});

describe('WhatToGetPanel', () => {
  function showPanel(contents: ReceivedContents | (() => never), extra: Respond = () => undefined) {
    const done: number[] = [];
    const shown = showPiece(WhatToGetPanel, { cofferId: 'r1', onDone: () => done.push(1) }, {}, (cmd, args) => {
      const custom = extra(cmd, args);
      if (custom !== undefined) return custom;
      if (cmd === 'received_contents') return typeof contents === 'function' ? contents() : contents;
      return program(cmd, args);
    });
    const save = () => [...shown.root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Save')!;
    return { ...shown, done, save };
  }

  it('unticking everything of a known list asks for one thing and disables Save; All enables it', async () => {
    const { root, save } = showPanel({ entries: [content('A'), content('B')], known: true, left_out: [], staying: [] });
    await settle();
    click(root, 'button', 'None');
    await settle();
    expect(text(root, 'p.error')).toEqual(['Tick at least one thing.']);
    expect(save().disabled).toBe(true);
    click(root, 'button', 'All');
    await settle();
    expect(save().disabled).toBe(false);
  });

  it('an unknown list says so, has no All and None, cannot open folders and can always be saved', async () => {
    const { root, save } = showPanel({ entries: [content('A', { tick: 'off' })], known: false, left_out: ['A'], staying: [] });
    await settle();
    expect(text(root, 'p.muted')[0]).toBe(
      "The rest of the list comes once the sender's computer is on. For now only what you chose not to get is listed.",
    );
    expect(text(root, 'button').filter((t) => t === 'All' || t === 'None')).toEqual([]);
    expect(root.querySelector('.arrow[aria-expanded]')).toBeNull();
    expect(save().disabled).toBe(false);
  });

  it.each([
    [['A'], 'A stays in your folder, but is no longer updated. Lumbrel never deletes anything.'],
    [['A', 'B'], 'A, B stay in your folder, but are no longer updated. Lumbrel never deletes anything.'],
  ])('the staying note for %j', async (names, note) => {
    const { root } = showPanel({
      entries: [content('A', { here: true }), content('B')],
      known: true,
      left_out: names,
      staying: [{ name: 'B', shown: 'B' }],
    });
    await settle();
    expect(text(root, '.staying')).toEqual([note]);
  });

  it('saves the choice; a failure keeps the panel open with Save enabled again', async () => {
    let fail = true;
    const { root, shell, done, save } = showPanel(
      { entries: [content('A'), content('B')], known: true, left_out: [], staying: [] },
      (cmd) => {
        if (cmd === 'choose_what_to_get' && fail) throw 'That choice cannot be saved. Choose again.';
        return undefined;
      },
    );
    await settle();
    click(root, 'input[type="checkbox"]');
    await settle();
    save().click();
    await settle();
    expect(text(root, 'p.error')).toEqual(['That choice cannot be saved. Choose again.']);
    expect(save().disabled).toBe(false);
    fail = false;
    save().click();
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'choose_what_to_get').at(-1)?.args).toEqual({ cofferId: 'r1', leftOut: ['A'] });
    expect(done).toEqual([1]);
  });

  it('a failed first load shows only the error, Cancel and a disabled Save', async () => {
    const { root, save } = showPanel(() => {
      throw 'This coffer is not received here any more.';
    });
    await settle();
    expect(text(root, 'p')).toEqual(['This coffer is not received here any more.']);
    expect(save().disabled).toBe(true);
    expect(root.querySelector('.entries')).toBeNull();
  });
});
