import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import SendView from '../src/SendView.svelte';
import EntryList from '../src/EntryList.svelte';
import type { CheckVerdict, CofferEntry } from '../src/types';
import { click, deferred, hostile, settle, showPiece, text } from './render';

const last = (path: string) => path.split('/').filter(Boolean).at(-1) ?? path;

/** The program's verdicts as the tests need them: by the path's first word. */
function verdictFor(path: string, chosen: string[]): CheckVerdict {
  const base = { path, name: last(path), is_dir: !path.endsWith('.txt'), why: null, ask: null, question: null };
  if (chosen.includes(path)) return { ...base, kind: 'refuse', why: 'That is in the list already.' };
  if (path.startsWith('/refused')) return { ...base, kind: 'refuse', why: 'That cannot be sent.' };
  if (path.startsWith('/home/'))
    return { ...base, kind: 'ask', ask: 'main', question: `Send all of your ${last(path)} folder?` };
  if (path.startsWith('/media/')) return { ...base, kind: 'ask', ask: 'disk', question: 'Send the whole disk?' };
  return { ...base, kind: 'fine' };
}

type Respond = (cmd: string, args: Record<string, any>) => unknown;

function showSend(extra: Respond = () => undefined, props: Partial<{ onSent: (id: string) => void }> = {}) {
  const picked: string[][] = [];
  const measures: { path: string; channel: number; answer: ReturnType<typeof deferred<unknown>> }[] = [];
  const view = showPiece(SendView, { onBack: () => {}, onSent: props.onSent ?? (() => {}) }, {}, (cmd, args) => {
    const custom = extra(cmd, args);
    if (custom !== undefined) return custom;
    if (cmd === 'check_send') return args.paths.map((p: string) => verdictFor(p, args.chosen));
    if (cmd === 'choose_paths') return picked.shift() ?? [];
    if (cmd === 'measure') {
      const answer = deferred<unknown>();
      measures.push({ path: args.path, channel: args.soFar.$channel, answer });
      return answer.promise;
    }
    return undefined;
  });
  const nameField = () => view.root.querySelector<HTMLInputElement>('input[type="text"]')!;
  const submit = () => view.root.querySelector<HTMLButtonElement>('button[type="submit"]')!;
  const rows = () => text(view.root, '.chosen li');
  return { ...view, picked, measures, nameField, submit, rows };
}

function type(field: HTMLInputElement, value: string): void {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('SendView', () => {
  it('a cancelled picker adds nothing and says nothing', async () => {
    const { root, shell, rows } = showSend();
    click(root, 'button', 'Choose folders…');
    await settle();
    expect(rows()).toEqual([]);
    expect(root.querySelector('.error')).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === 'check_send')).toEqual([]);
    expect(text(root, '.drop span')).toEqual(['Drag folders or files here, or']);
  });

  it('a drop of a refused, a fine and a main folder adds two rows in order and asks about the third', async () => {
    const { root, shell, rows, nameField, submit } = showSend();
    shell.drop({ type: 'enter', paths: [] });
    flushSync();
    expect(root.querySelector('.drop.dropping')).not.toBeNull();
    shell.drop({ type: 'drop', paths: ['/refused/x', '/work/Photos', '/home/Documents'] });
    await settle();
    expect(root.querySelector('.drop.dropping')).toBeNull();
    expect(rows()).toEqual(['! That cannot be sent. ×', '📁 Photos counting… ×']);
    expect(root.querySelector('.chosen li.refused .why.error')).not.toBeNull();
    expect(nameField().value).toBe('Photos');
    expect(submit().disabled).toBe(false);
    expect(text(root, '[role="alertdialog"] h2')).toEqual(['Send all of your Documents folder?']);
    expect(text(root, '.drop span')).toEqual(['Drag more here, or']);
  });

  it('dropping what is in the list already adds a refusal; the first row stays', async () => {
    const { shell, rows } = showSend();
    shell.drop({ type: 'drop', paths: ['/work/Photos'] });
    await settle();
    shell.drop({ type: 'drop', paths: ['/work/Photos'] });
    await settle();
    expect(rows()).toEqual(['📁 Photos counting… ×', '! That is in the list already. ×']);
    expect(shell.calls.filter((c) => c.cmd === 'check_send').map((c) => c.args.chosen)).toEqual([[], ['/work/Photos']]);
  });

  it('shows the count, grouped, then the size; a late measure of a removed row changes nothing', async () => {
    const { root, shell, rows, measures } = showSend();
    shell.drop({ type: 'drop', paths: ['/work/a', '/work/b'] });
    await settle();
    const [a, b] = measures;
    shell.channel(a!.channel, { files: 500, bytes: 1 });
    flushSync();
    expect(rows()[0]).toBe('📁 a counting… 500 files so far ×');
    shell.channel(a!.channel, { files: 1000, bytes: 1 });
    flushSync();
    expect(rows()[0]).toBe('📁 a counting… 1,000 files so far ×');
    a!.answer.resolve({ files: 1234, bytes: 2_500_000_000 });
    await settle();
    expect(rows()[0]).toBe('📁 a 2.5 GB ×');
    click(root, 'button[aria-label="Remove b"]');
    b!.answer.resolve({ files: 1, bytes: 1 });
    await settle();
    expect(rows()).toEqual(['📁 a 2.5 GB ×']);
  });

  it('fills the name from the first accepted row until the user types', async () => {
    const { root, shell, nameField } = showSend();
    shell.drop({ type: 'drop', paths: ['/refused/x'] });
    await settle();
    expect(nameField().value).toBe('');
    expect(root.querySelector('.hint')).toBeNull();
    shell.drop({ type: 'drop', paths: ['/work/first', '/work/second'] });
    await settle();
    expect(nameField().value).toBe('first');
    expect(text(root, '.hint')).toEqual(['Filled in from the first folder. You can change it.']);
    click(root, 'button[aria-label="Remove first"]');
    expect(nameField().value).toBe('second');
    click(root, 'button[aria-label="Remove second"]');
    expect(nameField().value).toBe('');
    shell.drop({ type: 'drop', paths: ['/work/third'] });
    await settle();
    type(nameField(), 'x');
    type(nameField(), '');
    expect(root.querySelector('.hint')).toBeNull();
    shell.drop({ type: 'drop', paths: ['/work/fourth'] });
    await settle();
    click(root, 'button[aria-label="Remove third"]');
    expect(nameField().value).toBe('');
    expect(nameField().maxLength).toBe(60);
  });

  it('asks two questions in turn: the second button shows the next, the last one opens the folder picker', async () => {
    const { root, shell, picked } = showSend();
    shell.drop({ type: 'drop', paths: ['/home/Documents', '/media/disk'] });
    await settle();
    expect(text(root, '[role="alertdialog"] h2')).toEqual(['Send all of your Documents folder?']);
    click(root, '[role="alertdialog"] button.primary', 'Choose a smaller folder');
    await settle();
    expect(text(root, '[role="alertdialog"] h2')).toEqual(['Send the whole disk?']);
    expect(shell.calls.filter((c) => c.cmd === 'choose_paths')).toEqual([]);
    picked.push(['/work/Small']);
    click(root, '[role="alertdialog"] button.primary', 'Choose a folder on it');
    await settle();
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === 'choose_paths').map((c) => c.args)).toEqual([{ pick: 'folders' }]);
    expect(text(root, '.chosen .name')).toEqual(['Small']);
  });

  it('"Send all of it" checks the path again and takes it, measured afresh, under the new verdict\'s name', async () => {
    let again = false;
    const { root, shell, measures, rows } = showSend((cmd, args) => {
      if (cmd !== 'check_send' || !again) return undefined;
      return [{ ...verdictFor(args.paths[0], []), name: 'Documents (all)', kind: 'ask' }];
    });
    shell.drop({ type: 'drop', paths: ['/home/Documents'] });
    await settle();
    const dialogMeasure = measures[0]!;
    shell.channel(dialogMeasure.channel, { files: 1000, bytes: 0 });
    flushSync();
    expect(text(root, '[role="alertdialog"] p')[0]).toContain('main folders: counting… 1,000 files so far.');
    dialogMeasure.answer.resolve({ files: 1234, bytes: 3_000_000_000 });
    await settle();
    expect(text(root, '[role="alertdialog"] p')).toEqual([
      'This is one of your main folders: 1234 files, 3 GB. Folders like this often hold private papers, like bank letters, tax forms or passwords.',
      'Whoever gets the link sees all of it, and every file you put in “Documents” later.',
    ]);
    again = true;
    click(root, '[role="alertdialog"] button.danger-outline', 'Send all of it');
    await settle();
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    expect(rows()).toEqual(['📁 Documents (all) counting… ×']);
    expect(measures.map((m) => m.path)).toEqual(['/home/Documents', '/home/Documents']);
  });

  it('the disk question says its size once measured', async () => {
    const { root, shell, measures } = showSend();
    shell.drop({ type: 'drop', paths: ['/media/disk'] });
    await settle();
    expect(text(root, '[role="alertdialog"] p')[0]).toBe(
      'That is counting… 0 files so far. It can take days, and this computer must stay on the whole time.',
    );
    measures[0]!.answer.resolve({ files: 9, bytes: 2_000_000_000_000 });
    await settle();
    expect(text(root, '[role="alertdialog"] p')).toEqual([
      'That is 2000 GB. It can take days, and this computer must stay on the whole time.',
      'Usually you want one folder on it, not all of it.',
    ]);
  });

  it('a failed re-check drops the path without a word', async () => {
    let again = false;
    const { root, shell, rows } = showSend((cmd) => {
      if (cmd === 'check_send' && again) throw 'The disk went away.';
      return undefined;
    });
    shell.drop({ type: 'drop', paths: ['/home/Documents'] });
    await settle();
    again = true;
    click(root, 'button.danger-outline');
    await settle();
    expect(rows()).toEqual([]);
    expect(root.querySelector('.error')).toBeNull();
  });

  it('sends the name as typed; spaces only keep the button off; while sending drops still count', async () => {
    const sent = deferred<string>();
    const done: string[] = [];
    const { root, shell, nameField, submit, rows } = showSend(
      (cmd) => (cmd === 'send' ? sent.promise : undefined),
      { onSent: (id) => done.push(id) },
    );
    shell.drop({ type: 'drop', paths: ['/work/a'] });
    await settle();
    type(nameField(), '   ');
    expect(submit().disabled).toBe(true);
    type(nameField(), '  Trip  ');
    expect(submit().disabled).toBe(false);
    click(root, 'button[type="submit"]');
    await settle();
    expect(text(root, 'p.muted')).toContain('Getting it ready…');
    expect(submit().disabled).toBe(true);
    expect(nameField().disabled).toBe(true);
    expect([...root.querySelectorAll<HTMLButtonElement>('.drop button')].every((b) => b.disabled)).toBe(true);
    shell.drop({ type: 'drop', paths: ['/work/b'] });
    await settle();
    expect(rows()).toHaveLength(2);
    expect(shell.calls.find((c) => c.cmd === 'send')?.args).toEqual({ name: '  Trip  ', paths: ['/work/a'] });
    sent.resolve('c0ffee');
    await settle();
    expect(done).toEqual(['c0ffee']);
    expect(submit().disabled).toBe(false);
  });

  it('a failed send shows the sentence and keeps everything; judging again clears it', async () => {
    const { root, shell, nameField } = showSend((cmd) => {
      if (cmd === 'send') throw 'You already send something with this name. Choose another.';
      return undefined;
    });
    shell.drop({ type: 'drop', paths: ['/work/a'] });
    await settle();
    click(root, 'button[type="submit"]');
    await settle();
    expect(text(root, 'p.error')).toEqual(['You already send something with this name. Choose another.']);
    expect(nameField().value).toBe('a');
    shell.drop({ type: 'drop', paths: [] });
    await settle();
    expect(text(root, 'p.error')).toHaveLength(1);
    shell.drop({ type: 'drop', paths: ['/work/b'] });
    await settle();
    expect(text(root, 'p.error')).toEqual([]);
  });

  it('shows a failed picker or check as its sentence', async () => {
    const { root } = showSend((cmd) => {
      if (cmd === 'choose_paths') throw 'The picker could not be opened.';
      return undefined;
    });
    click(root, 'button', 'Choose files…');
    await settle();
    expect(text(root, 'p.error')).toEqual(['The picker could not be opened.']);
  });

  it.each(hostile)('keeps the name %j as text', async (name) => {
    const { root, shell } = showSend((cmd, args) =>
      cmd === 'check_send' ? args.paths.map((p: string) => ({ ...verdictFor(p, []), name })) : undefined,
    );
    shell.drop({ type: 'drop', paths: ['/work/a'] });
    await settle();
    expect(root.querySelector('.chosen bdi.name')?.textContent).toBe(name);
    expect(root.querySelectorAll('.chosen img, .chosen script')).toHaveLength(0);
  });
});

const entry = (name: string, over: Partial<CofferEntry> = {}): CofferEntry => ({
  name,
  size: 2_000_000,
  is_dir: true,
  linked: true,
  missing: false,
  left_out: false,
  place: null,
  at_top: false,
  ...over,
});

describe('EntryList', () => {
  const entries = [
    entry('Hidden', { left_out: true }),
    entry('Counting', { size: null, place: 'Desktop' }),
    entry('Top', { at_top: true }),
    entry('Gone', { missing: true }),
    entry('Inner.txt', { linked: false, is_dir: false }),
  ];

  it('lists what is not left out, each with what it offers', () => {
    const { root } = showPiece(EntryList, { cofferId: 'c', entries, onChanged: () => {}, onFailure: () => {} });
    expect(text(root, '.entries > li')).toEqual([
      '📁 Counting counting… · Desktop ×',
      '📁 Top 2 MB This is what you send. To stop, use ⋯ › Stop sending.',
      '! Gone Not found. Was it moved, or is its disk unplugged? Those who have it keep it. Remove it',
      '📄 Inner.txt 2 MB',
    ]);
    expect(root.querySelector('.entries > li.missing bdi.name')?.textContent).toBe('Gone');
    expect(text(root, 'button.where')).toEqual(['counting… · Desktop', '2 MB']);
    expect(text(root, 'button.remove')).toEqual(['×']);
    expect(root.querySelector('button.remove')?.getAttribute('aria-label')).toBe('Stop sending Counting');
  });

  it('shows an entry in the file manager and hands a failure over', async () => {
    const failures: string[] = [];
    const { root, shell } = showPiece(
      EntryList,
      { cofferId: 'c', entries, onChanged: () => {}, onFailure: (t: string) => failures.push(t) },
      { errors: { show_entry: 'This folder is not there any more.' } },
    );
    click(root, 'button.where');
    await settle();
    expect(shell.calls.at(-1)).toEqual({ cmd: 'show_entry', args: { cofferId: 'c', name: 'Counting' } });
    expect(failures).toEqual(['This folder is not there any more.']);
  });

  it('stops an entry after the confirmation and loads again, also after a failure', async () => {
    const answer = deferred<null>();
    const changed: number[] = [];
    const failures: string[] = [];
    const { root, shell } = showPiece(
      EntryList,
      { cofferId: 'c', entries, onChanged: () => changed.push(1), onFailure: (t: string) => failures.push(t) },
      {},
      (cmd) => (cmd === 'remove_entry' ? answer.promise : undefined),
    );
    click(root, 'button', 'Remove it');
    expect(text(root, '[role="alertdialog"] h2')).toEqual(['Stop sending “Gone”?']);
    click(root, '[role="alertdialog"] button', 'Cancel');
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    click(root, 'button.remove');
    click(root, '[role="alertdialog"] button.danger', 'Stop sending');
    expect([...root.querySelectorAll<HTMLButtonElement>('[role="alertdialog"] button')].every((b) => b.disabled)).toBe(true);
    answer.resolve(null);
    await settle();
    expect(shell.calls.at(-1)).toEqual({ cmd: 'remove_entry', args: { cofferId: 'c', name: 'Counting' } });
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    expect(changed).toEqual([1]);
    expect(failures).toEqual([]);
  });
});
