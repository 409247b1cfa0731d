import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import SendingView from '../src/SendingView.svelte';
import type { CheckVerdict, CofferEntry, CofferView } from '../src/types';
import type { SendingOutcome } from '../src/views';
import { click, deferred, hostile, settle, showPiece, text } from './render';

type Over = Partial<Omit<CofferView, 'sharing'>> & { sharing?: Partial<CofferView['sharing']> };

const coffer = (over: Over = {}): CofferView => ({
  name: 'Holiday photos',
  entries: [],
  own_folder: false,
  folder_there: true,
  folder: null,
  problem: null,
  ...over,
  sharing: {
    state: 'on',
    message: null,
    has_link: true,
    unreachable_outside: null,
    readers: 0,
    bytes_per_second: 0,
    preparing: false,
    relay_only: null,
    giving_way: false,
    local_network_declined: false,
    ...over.sharing,
  },
});

const entry = (name: string, over: Partial<CofferEntry> = {}): CofferEntry => ({
  name,
  size: 1000,
  is_dir: true,
  linked: true,
  missing: false,
  left_out: false,
  place: null,
  at_top: false,
  ...over,
});

type Respond = (cmd: string, args: Record<string, any>) => unknown;

function showSending(view: CofferView | (() => CofferView), extra: Respond = () => undefined) {
  const outcomes: SendingOutcome[] = [];
  const shown = showPiece(
    SendingView,
    { cofferId: 'c1', onOutcome: (o: SendingOutcome) => outcomes.push(o) },
    { replies: { readers: [] } },
    (cmd, args) => extra(cmd, args) ?? (cmd === 'coffer' ? (typeof view === 'function' ? view() : view) : undefined),
  );
  const loads = () => shown.shell.calls.filter((c) => c.cmd === 'coffer').length;
  return { ...shown, outcomes, loads };
}

const verdict = (path: string, kind: CheckVerdict['kind']): CheckVerdict => ({
  path,
  name: path.slice(1),
  is_dir: true,
  kind,
  why: kind === 'refuse' ? `${path} cannot be added.` : null,
  ask: kind === 'ask' ? 'main' : null,
  question: kind === 'ask' ? 'Send all of it?' : null,
});

describe('SendingView', () => {
  it('applies only its newest load', async () => {
    const answers: ReturnType<typeof deferred<CofferView>>[] = [];
    const { root, shell } = showSending(coffer(), (cmd) => {
      if (cmd !== 'coffer') return undefined;
      answers.push(deferred<CofferView>());
      return answers.at(-1)!.promise;
    });
    await settle();
    shell.emit('mount-changed');
    await settle();
    answers[1]!.resolve(coffer({ name: 'Newer' }));
    await settle();
    answers[0]!.resolve(coffer({ name: 'Older' }));
    await settle();
    expect(text(root, 'h1')).toEqual(['Newer']);
    expect(root.querySelector('h1')?.getAttribute('title')).toBe('Newer');
  });

  it('shows who gets it now and how fast, from the live figures of this coffer only', async () => {
    const { root, shell, loads } = showSending(coffer({ sharing: { readers: 1, bytes_per_second: 1_500_000 } }));
    await settle();
    expect(text(root, '.status > p')).toEqual(['↑ Someone is getting it · 1.5 MB/s']);
    expect(root.querySelector<HTMLElement>('.readers')?.hidden).toBe(true);
    const before = loads();
    const live = { readers: 3, bytes_per_second: 0, preparing: true, relay_only: null, giving_way: true, local_network_declined: false };
    shell.emit('activity', { ...live, coffer_id: 'other' });
    shell.emit('giving-way', { coffer_id: 'other', giving_way: true });
    flushSync();
    expect(text(root, '.status > p')).toEqual(['↑ Someone is getting it · 1.5 MB/s']);
    shell.emit('activity', { ...live, coffer_id: 'c1' });
    shell.emit('giving-way', { coffer_id: 'c1', giving_way: true });
    flushSync();
    expect(text(root, '.status > p')).toEqual(['↑ 3 people are getting it · preparing their files first…']);
    expect(text(root, '.sending > p.muted')).toEqual([
      'Sending slowly, so another program can use the disk.',
      'Reading your folders slowly, so another program can use the disk.',
    ]);
    expect(loads()).toBe(before);
  });

  it.each([
    ['off', ['⏸ Stopped by you. The link does not work until you start again. Nothing was deleted. Resume'], []],
    ['failed', ['✕ Stopped: The port is taken. Try again'], []],
    ['starting', [], ['Getting it ready…']],
    ['busy', [], []],
    ['on', [], []],
    ['a state from later', [], []],
  ])('state %s', async (state, notes, muted) => {
    const { root } = showSending(coffer({ sharing: { state, message: state === 'failed' ? 'The port is taken.' : null } }));
    await settle();
    expect(text(root, '.note')).toEqual(notes);
    expect(root.querySelector('.note.error') !== null).toBe(state === 'failed');
    expect(text(root, '.sending > p.muted').filter((t) => !t.startsWith('Leave'))).toEqual(muted);
  });

  it.each([
    [{ giving_way: true }, [], null],
    [{ local_network_declined: true, relay_only: 'Only through a relay: slow.' }, [], 'someone getting it'],
    [{ relay_only: 'Only through a relay: slow.' }, ['Only through a relay: slow.'], null],
  ])('live figures %j', async (sharing, warnings, notice) => {
    const { root } = showSending(coffer({ sharing }));
    await settle();
    expect(text(root, '.sending > p.muted').filter((t) => t.startsWith('Sending slowly'))).toEqual([]);
    expect(text(root, '.sending > p.warning').slice(1)).toEqual(warnings);
    const shownNotice = text(root, '.local-network p.error')[0];
    expect(shownNotice?.includes(`This is slow: ${notice} is on your network`) ?? null).toBe(notice ? true : null);
  });

  it('says in the readers area when nobody outside this network can reach it', async () => {
    const words = 'Only computers on this network can get it now.';
    for (const [state, shown] of [
      ['on', [words]],
      ['off', []],
    ] as const) {
      const { root } = showSending(coffer({ sharing: { state, unreachable_outside: words } }));
      await settle();
      expect(text(root, '.status > p.warning')).toEqual(shown);
    }
    const { root } = showSending(coffer());
    await settle();
    expect(text(root, '.status > p.warning')).toEqual([]);
  });

  it('says problems and an unplugged disk', async () => {
    const { root } = showSending(
      coffer({ problem: { kind: 'failed', message: 'A folder cannot be read.' }, own_folder: true, folder_there: false }),
    );
    await settle();
    expect(text(root, '.sending > p.error')).toEqual(['A folder cannot be read.']);
    expect(text(root, '.sending > p.warning').at(-1)).toBe('Some of its files are on a disk that is not attached.');
    const slow = showSending(coffer({ problem: { kind: 'seen_slowly' } }));
    await settle();
    expect(text(slow.root, '.sending > p.muted')).toContain('Changes in some folders reach the others within a minute.');
  });

  it('adds a fine, an ask and a refused path: one link call, one refusal, the question; no opens the chooser', async () => {
    const chooses: string[][] = [['/more']];
    const { root, shell, loads } = showSending(coffer(), (cmd, args) => {
      if (cmd === 'check_send') return args.paths.map((p: string) => verdict(p, p === '/ask' ? 'ask' : p === '/no' ? 'refuse' : 'fine'));
      if (cmd === 'choose_paths') return chooses.shift() ?? [];
      return undefined;
    });
    await settle();
    shell.drop({ type: 'over' });
    flushSync();
    expect(root.querySelector('.sending.dropping')).not.toBeNull();
    shell.drop({ type: 'drop', paths: ['/fine', '/ask', '/no'] });
    await settle();
    expect(root.querySelector('.sending.dropping')).toBeNull();
    expect(shell.calls.find((c) => c.cmd === 'check_send')?.args).toEqual({ paths: ['/fine', '/ask', '/no'], chosen: [], cofferId: 'c1' });
    expect(shell.calls.filter((c) => c.cmd === 'link_paths').map((c) => c.args)).toEqual([{ cofferId: 'c1', paths: ['/fine'] }]);
    expect(text(root, '.in-it > p.error')).toEqual(['/no cannot be added.']);
    expect(root.querySelector('[role="alertdialog"]')).not.toBeNull();
    const before = loads();
    click(root, '[role="alertdialog"] button.primary');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'choose_paths').map((c) => c.args)).toEqual([{ pick: 'folders' }]);
    expect(shell.calls.filter((c) => c.cmd === 'link_paths').at(-1)?.args).toEqual({ cofferId: 'c1', paths: ['/more'] });
    expect(text(root, '.in-it > p.error')).toEqual([]);
    expect(loads()).toBe(before + 1);
  });

  it('yes to a question links that path; a failure shows and the question is gone', async () => {
    const { root, shell } = showSending(coffer(), (cmd, args) => {
      if (cmd === 'check_send') return [verdict(args.paths[0], 'ask')];
      if (cmd === 'link_paths') throw 'that coffer is not on this device any more';
      return undefined;
    });
    await settle();
    shell.drop({ type: 'drop', paths: ['/home'] });
    await settle();
    click(root, '[role="alertdialog"] button.danger-outline');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'link_paths').map((c) => c.args.paths)).toEqual([['/home']]);
    expect(text(root, '.sending > p.error')).toEqual(['that coffer is not on this device any more']);
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it('a cancelled chooser does nothing; a missing top entry disables adding', async () => {
    const { root, shell } = showSending(coffer({ entries: [entry('Photos', { at_top: true, missing: true })] }));
    await settle();
    click(root, '.in-it button', '+ Add more');
    expect(text(root, '.in-it .hint')).toEqual(['“Photos” is not found, so nothing can be added now.']);
    const items = [...root.querySelectorAll<HTMLButtonElement>('.in-it [role="menuitem"]')];
    expect(items.map((b) => b.disabled)).toEqual([true, true]);

    const other = showSending(coffer({ entries: [entry('Photos', { at_top: true })] }));
    await settle();
    click(other.root, '.in-it button', '+ Add more');
    expect(text(other.root, '.in-it .hint')).toEqual(['They go next to what is in “Photos”.']);
    const before = other.loads();
    click(other.root, '.in-it [role="menuitem"]', 'Choose files…');
    await settle();
    expect(other.root.querySelector('.in-it [role="menu"]')).toBeNull();
    expect(other.shell.calls.filter((c) => c.cmd === 'choose_paths').map((c) => c.args)).toEqual([{ pick: 'files' }]);
    expect(other.shell.calls.some((c) => c.cmd === 'check_send')).toBe(false);
    expect(other.loads()).toBe(before);
    expect(shell.calls.some((c) => c.cmd === 'choose_paths')).toBe(false);
  });

  it('Escape or a click outside the menu boxes closes both menus; Escape leaves a dialog open', async () => {
    const { root } = showSending(coffer());
    await settle();
    click(root, 'button[aria-label="More"]');
    click(root, '.in-it button', '+ Add more');
    expect(root.querySelectorAll('[role="menu"]')).toHaveLength(2);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(root.querySelectorAll('[role="menu"]')).toHaveLength(0);
    click(root, 'button[aria-label="More"]');
    expect(root.querySelector('button[aria-label="More"]')?.getAttribute('aria-expanded')).toBe('true');
    click(root, 'p.warning');
    expect(root.querySelectorAll('[role="menu"]')).toHaveLength(0);
    click(root, 'button[aria-label="More"]');
    click(root, '[role="menuitem"]', 'Rename…');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(root.querySelector('[role="dialog"]')).not.toBeNull();
  });

  it.each([
    [true, false, ['Rename…', 'Make a new link… The old link stops working.', 'Stop sending… You can start again later. The link stays.', 'Remove from Lumbrel… Your files stay where they are.']],
    [false, true, ['Rename…', 'Make a new link… The old link stops working.', 'Show the files on this computer', 'Resume', 'Remove from Lumbrel… Your files stay where they are.']],
  ])('the menu when sending is %s and the coffer has a folder: %s', async (sending, own, items) => {
    const { root } = showSending(coffer({ own_folder: own, sharing: { state: sending ? 'starting' : 'off' } }));
    await settle();
    click(root, 'button[aria-label="More"]');
    expect(text(root, '.header [role="menuitem"]')).toEqual(items);
    expect(root.querySelector('.header [role="menuitem"]:last-child')?.classList.contains('danger-text')).toBe(true);
  });

  it('runs the menu actions, reloading after each, and shows their failures', async () => {
    const { root, shell, loads } = showSending(coffer({ sharing: { state: 'off' }, own_folder: true }), (cmd) => {
      if (cmd === 'open_in_file_manager') throw 'The folder could not be opened in the file manager.';
      return undefined;
    });
    await settle();
    const before = loads();
    click(root, 'button[aria-label="More"]');
    click(root, '[role="menuitem"]', 'Show the files');
    await settle();
    expect(text(root, '.sending > p.error')).toEqual(['The folder could not be opened in the file manager.']);
    click(root, '.note button', 'Resume');
    await settle();
    expect(text(root, '.sending > p.error')).toEqual([]);
    expect(shell.calls.filter((c) => c.cmd === 'start_sharing_again').map((c) => c.args)).toEqual([{ cofferId: 'c1' }]);
    expect(loads()).toBe(before + 2);
  });

  it('stop opens the stop window', async () => {
    const { root, shell } = showSending(coffer());
    await settle();
    click(root, 'button[aria-label="More"]');
    click(root, '[role="menuitem"]', 'Stop sending…');
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'open_dialog')?.args).toEqual({ quit: false, cofferId: 'c1' });
  });

  it('copies the link once the program has it', async () => {
    const { root } = showSending(coffer({ sharing: { has_link: false } }));
    await settle();
    expect(root.querySelector<HTMLButtonElement>('.header button.primary')?.disabled).toBe(true);
    const ready = showSending(coffer());
    await settle();
    click(ready.root, '.header button.primary');
    await settle();
    expect(text(ready.root, '.header button.primary')).toEqual(['Copied ✓']);
  });
});

describe('CofferAskDialog from the view', () => {
  async function open(word: string, extra: Respond = () => undefined, over: Over = {}) {
    const shown = showSending(coffer(over), extra);
    await settle();
    click(shown.root, 'button[aria-label="More"]');
    click(shown.root, '[role="menuitem"]', word);
    return shown;
  }

  it('renames with the name as typed; blanks only keep Rename off', async () => {
    const answer = deferred<null>();
    const { root, shell, outcomes, loads } = await open('Rename…', (cmd) => (cmd === 'rename' ? answer.promise : undefined));
    const field = root.querySelector<HTMLInputElement>('[role="dialog"] input')!;
    expect(field.value).toBe('Holiday photos');
    expect(field.maxLength).toBe(60);
    const submit = () => root.querySelector<HTMLButtonElement>('[role="dialog"] button[type="submit"]')!;
    for (const [typed, off] of [['   ', true], ['  Beach  ', false]] as const) {
      field.value = typed;
      field.dispatchEvent(new Event('input'));
      flushSync();
      expect(submit().disabled).toBe(off);
    }
    click(root, '[role="dialog"] button[type="submit"]');
    await settle();
    expect(text(root, '[role="dialog"] p.muted')).toContain('Renaming… please wait.');
    expect(field.disabled).toBe(true);
    const before = loads();
    answer.resolve(null);
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'rename')?.args).toEqual({ cofferId: 'c1', name: '  Beach  ' });
    expect(outcomes).toEqual([{ kind: 'renamed' }]);
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(loads()).toBe(before + 1);
  });

  it('a new link reports the new id; a failure stays in the dialog', async () => {
    let fail = true;
    const { root, outcomes } = await open('Make a new link…', (cmd) => {
      if (cmd !== 'new_link') return undefined;
      if (fail) throw 'the coffer is busy; try again in a moment';
      return 'n3w';
    });
    expect(text(root, '#coffer-ask-title')).toEqual(['Make a new link for “Holiday photos”?']);
    click(root, '[role="dialog"] button.danger-outline');
    await settle();
    expect(text(root, '[role="dialog"] p.error')).toEqual(['the coffer is busy; try again in a moment']);
    expect(outcomes).toEqual([]);
    fail = false;
    click(root, '[role="dialog"] button.danger-outline');
    await settle();
    expect(outcomes).toEqual([{ kind: 'new-link', id: 'n3w' }]);
  });

  it('remove names the folder that stays; Cancel reports null', async () => {
    const { root, outcomes } = await open('Remove from Lumbrel…', () => undefined, { folder: '/home/ann/Lumbrel/Trip' });
    expect(text(root, '[role="dialog"] p')[1]).toBe(
      'Its files stay in /home/ann/Lumbrel/Trip. Delete them yourself when you no longer need them.',
    );
    click(root, '[role="dialog"] button', 'Cancel');
    expect(outcomes).toEqual([null]);
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    click(root, 'button[aria-label="More"]');
    click(root, '[role="menuitem"]', 'Remove from Lumbrel…');
    click(root, '[role="dialog"] button.danger');
    await settle();
    expect(outcomes).toEqual([null, { kind: 'removed' }]);
  });

  it.each(hostile)('keeps the name %j as text', async (name) => {
    const { root } = await open('Rename…', () => undefined, { name, entries: [entry(name)] });
    expect(root.querySelectorAll('img, script')).toHaveLength(0);
    expect(root.querySelector('#coffer-ask-title bdi')?.textContent).toBe(name);
    expect(root.querySelector('h1 bdi')?.textContent).toBe(name);
  });
});
