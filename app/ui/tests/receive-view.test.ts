import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import ReceiveView from '../src/ReceiveView.svelte';
import type { Preview, PreviewAnswer, PreviewRow } from '../src/types';
import { tickFor, ticksFor } from './fake-program';
import { click, deferred, hostile, settle, showPiece, text } from './render';

const row = (name: string, bytes: number, is_dir = true): PreviewRow => ({
  name,
  shown: name.split('/').at(-1) ?? name,
  is_dir,
  files: 1,
  bytes,
  to_write: bytes,
});

const preview = (over: Partial<Preview> = {}): Preview => ({
  name: 'Holiday photos',
  partial: false,
  entries: [row('Small', 1_000_000), row('Big', 3_000_000), row('notes.txt', 1_000_000, false)],
  total: 0,
  to_write: 0,
  folder: '/home/ann/Downloads/Holiday photos',
  earlier: false,
  earlier_elsewhere: null,
  left: 10_000_000,
  saved_as: { lines: [], files: 0, more: 0 },
  ...over,
});

const seen = (over: Partial<Preview> = {}): PreviewAnswer => ({ kind: 'seen', preview: preview(over) });

type Respond = (cmd: string, args: Record<string, any>) => unknown;

/** The receive view over a fake program: needs are the sizes of what is not left out. */
function showReceive(extra: Respond = () => undefined, clipboard: string | null = null) {
  const added: string[] = [];
  const shown: [string, string][] = [];
  let last: Preview | null = null;
  const view = showPiece(
    ReceiveView,
    { onAdded: (id: string) => added.push(id), onShow: (kind: string, id: string) => shown.push([kind, id]) },
    {},
    (cmd, args) => {
      const custom = extra(cmd, args);
      if (custom !== undefined) {
        if ((custom as PreviewAnswer)?.kind === 'seen') last = (custom as { preview: Preview }).preview;
        return custom;
      }
      if (cmd === 'link_on_clipboard') return clipboard;
      if (cmd === 'preview_needs')
        return (last?.entries ?? []).filter((e) => !args.leftOut.includes(e.name)).reduce((sum, e) => sum + e.bytes, 0);
      if (cmd === 'choice_ticks') return ticksFor(args.leftOut, args.paths);
      if (cmd === 'choice_tick') return tickFor(args.leftOut, args.path, args.on, args.siblings);
      return undefined;
    },
  );
  const field = () => view.root.querySelector<HTMLInputElement>('#the-link');
  const button = (label: string) =>
    [...view.root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label);
  const paste = async (value: string) => {
    field()!.value = value;
    field()!.dispatchEvent(new Event('input'));
    flushSync();
    field()!.form!.requestSubmit();
    await settle();
  };
  const looks = () => view.shell.calls.filter((c) => c.cmd === 'preview_link');
  return { ...view, added, shown, field, button, paste, looks };
}

describe('ReceiveView', () => {
  it('looks at a trimmed clipboard link and says it found it', async () => {
    const { root, looks } = showReceive((cmd) => (cmd === 'preview_link' ? seen() : undefined), '\n  lumbrel://link  \n');
    await settle();
    expect(looks().map((c) => c.args)).toEqual([{ text: 'lumbrel://link', parent: null }]);
    expect(text(root, '.found')).toEqual(['✓ We found a link you copied']);
    expect(text(root, 'h1')).toEqual(['Holiday photos']);
    expect(text(root, '.card-head p.muted')).toEqual(['2 folders and 1 file · 5 MB · it fits on this computer']);
  });

  it('without a clipboard link shows the form and reads the clipboard again on focus until the user types', async () => {
    const { root, shell, field, button } = showReceive();
    await settle();
    expect(text(root, 'h1')).toEqual(['Paste the link you got']);
    expect(text(root, '.steps li')[0]).toBe(
      'In the email or message you got, copy the whole link. It starts with lumbrel.app/s/',
    );
    expect(field()?.placeholder).toBe('https://lumbrel.app/s/#…');
    expect(document.activeElement).toBe(field());
    const reads = () => shell.calls.filter((c) => c.cmd === 'link_on_clipboard').length;
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(2);
    field()!.value = '   ';
    field()!.dispatchEvent(new Event('input'));
    flushSync();
    expect(button('Open')?.disabled).toBe(true);
    field()!.form!.requestSubmit();
    await settle();
    expect(shell.calls.some((c) => c.cmd === 'preview_link')).toBe(false);
    field()!.value = 'lumbrel';
    field()!.dispatchEvent(new Event('input'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(2);
  });

  it('Cancel while looking drops the late answer; of two looks only the newer counts', async () => {
    const answers: ReturnType<typeof deferred<PreviewAnswer>>[] = [];
    const { root, paste, button } = showReceive((cmd) => {
      if (cmd !== 'preview_link') return undefined;
      answers.push(deferred<PreviewAnswer>());
      return answers.at(-1)!.promise;
    });
    await settle();
    await paste('first');
    expect(text(root, 'h1')).toEqual(['Someone sent you files']);
    button('Cancel')!.click();
    flushSync();
    answers[0]!.resolve(seen());
    await settle();
    expect(text(root, 'h1')).toEqual(['Paste the link you got']);
    await paste('second');
    button('Cancel')!.click();
    flushSync();
    await paste('third');
    answers[2]!.resolve(seen({ name: 'Third' }));
    await settle();
    answers[1]!.resolve(seen({ name: 'Second' }));
    await settle();
    expect(text(root, 'h1')).toEqual(['Third']);
  });

  it('another link whose look fails goes back to the form with the error; the same link again keeps the card', async () => {
    let fail = false;
    const folders = ['/media/disk'];
    const { root, paste, button } = showReceive((cmd, args) => {
      if (cmd === 'choose_folder') return folders.shift() ?? null;
      if (cmd !== 'preview_link') return undefined;
      if (fail) throw `This link is not whole: ${args.text}`;
      return seen();
    });
    await settle();
    await paste('good');
    fail = true;
    button('Change…')!.click();
    await settle();
    expect(text(root, 'h1')).toEqual(['Holiday photos']);
    expect(text(root, '.receive p.error')).toEqual(['This link is not whole: good']);
    button('Not this one? Paste another link')!.click();
    flushSync();
    expect(text(root, '.receive p.error')).toEqual([]);
    await paste('bad');
    expect(text(root, 'h1')).toEqual(['Paste the link you got']);
    expect(text(root, '.receive > p.error')).toEqual(['This link is not whole: bad']);
  });

  it('needs equal to the room left fits; one byte more shows the room box and disables Download', async () => {
    for (const [left, fitsNow] of [[5_000_000, true], [4_999_999, false]] as const) {
      const { root, paste, button } = showReceive((cmd) => (cmd === 'preview_link' ? seen({ left }) : undefined));
      await settle();
      await paste('link');
      expect(root.querySelector('.error-box') === null).toBe(fitsNow);
      expect(button('Download')?.disabled).toBe(!fitsNow);
      expect(root.querySelector('.card-head p')?.className.includes(fitsNow ? 'muted' : 'error')).toBe(true);
      if (!fitsNow) expect(text(root, '.error-box b')).toEqual(['It does not fit: only 5 MB are free.']);
    }
  });

  it('a coffer with no entries fits and can be downloaded', async () => {
    const { root, paste, button, added } = showReceive((cmd) => {
      if (cmd === 'preview_link') return seen({ entries: [] });
      if (cmd === 'add_received') return 'c0ffee';
      return undefined;
    });
    await settle();
    await paste('link');
    expect(text(root, '.card-head p')).toEqual(['0 files · 0 MB · it fits on this computer']);
    button('I want only some of it…')!.click();
    await settle();
    expect(button('Download')?.disabled).toBe(false);
    button('Download')!.click();
    await settle();
    expect(added).toEqual(['c0ffee']);
  });

  it('chooses what to get: largest first, and "‹ All of it" keeps the choice for Download', async () => {
    const { root, shell, paste, button, added } = showReceive((cmd) => {
      if (cmd === 'preview_link') return seen();
      if (cmd === 'add_received') return 'id1';
      return undefined;
    });
    await settle();
    await paste('link');
    button('I want only some of it…')!.click();
    await settle();
    expect(text(root, '.tree .name')).toEqual(['Big/', 'Small/', 'notes.txt']);
    expect(button('All')?.disabled).toBe(true);
    click(root, '.tree input[type="checkbox"]');
    await settle();
    expect(text(root, '.receive > p')).toEqual(['2 MB · it fits']);
    button('None')!.click();
    await settle();
    expect(text(root, '.receive > p.error')).toEqual(['Tick at least one thing.']);
    expect(button('Download')?.disabled).toBe(true);
    button('All')!.click();
    await settle();
    click(root, '.tree input[type="checkbox"]');
    await settle();
    button('‹ All of it')!.click();
    await settle();
    expect(text(root, '.card-head p')).toEqual(['2 folders and 1 file · 2 MB · it fits on this computer']);
    button('Download')!.click();
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'add_received')?.args).toEqual({
      text: 'link',
      folder: '/home/ann/Downloads/Holiday photos',
      name: 'Holiday photos',
      leftOut: ['Big'],
    });
    expect(added).toEqual(['id1']);
  });

  it('a folder change from choose comes back to choose with the same ticks; a cancelled picker changes nothing', async () => {
    const folders: (string | null)[] = [null, '/media/disk'];
    const { root, shell, paste, button } = showReceive((cmd) => {
      if (cmd === 'preview_link') return seen();
      if (cmd === 'choose_folder') return folders.shift() ?? null;
      return undefined;
    });
    await settle();
    await paste('link');
    button('I want only some of it…')!.click();
    await settle();
    click(root, '.tree input[type="checkbox"]');
    await settle();
    button('Change…')!.click();
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'preview_link')).toHaveLength(1);
    button('Change…')!.click();
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'preview_link').at(-1)?.args).toEqual({ text: 'link', parent: '/media/disk' });
    expect(text(root, 'h1')).toEqual(['What do you want from “Holiday photos”?']);
    expect(shell.calls.filter((c) => c.cmd === 'preview_needs').at(-1)?.args).toEqual({ leftOut: ['Big'] });
  });

  it('opens a coffer\'s only folder from the start', async () => {
    const { root, paste, button } = showReceive((cmd, args) => {
      if (cmd === 'preview_link') return seen({ entries: [row('Only', 5)] });
      if (cmd === 'preview_inside') return [row(`${args.folder}/a`, 1), row(`${args.folder}/b`, 2)];
      return undefined;
    });
    await settle();
    await paste('link');
    button('I want only some of it…')!.click();
    await settle();
    expect(text(root, '.tree .name')).toEqual(['Only/', 'b/', 'a/']);
  });

  it.each([
    ['own', 'This is the link to “Mine”, which you send yourself.', 'sending'],
    ['received', 'You already get “Mine” on this computer.', 'received'],
    ['waiting', 'You already wait for this link.', 'received'],
  ])('a known %s link', async (known, heading, kind) => {
    const { root, paste, button, shown } = showReceive((cmd) =>
      cmd === 'preview_link' ? { kind: 'known', known, id: 'k1', name: 'Mine' } : undefined,
    );
    await settle();
    await paste('link');
    expect(text(root, 'h1')).toEqual([heading]);
    button('Show it')!.click();
    expect(shown).toEqual([[kind, 'k1']]);
  });

  it('waits for an absent sender; a failure keeps the step and shows the sentence', async () => {
    let fail = true;
    const { root, shell, paste, button, added } = showReceive((cmd) => {
      if (cmd === 'preview_link') return { kind: 'sender_away' };
      if (cmd === 'wait_for_link') {
        if (fail) throw 'The link could not be kept.';
        return 'w1';
      }
      return undefined;
    });
    await settle();
    await paste('away-link');
    expect(text(root, 'h1')).toEqual(["The sender's computer is off right now"]);
    button('Wait for it')!.click();
    await settle();
    expect(text(root, '.receive > p.error')).toEqual(['The link could not be kept.']);
    fail = false;
    button('Try again now')!.click();
    await settle();
    button('Wait for it')!.click();
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'wait_for_link').map((c) => c.args)).toEqual([
      { text: 'away-link' },
      { text: 'away-link' },
    ]);
    expect(added).toEqual(['w1']);
  });

  it('shows the notes of the card', async () => {
    const { root, paste } = showReceive((cmd) =>
      cmd === 'preview_link'
        ? seen({ partial: true, earlier_elsewhere: '/old/place', saved_as: { lines: [{ path: 'a:b', saved_as: 'a_b', files: 1 }], files: 1, more: 0 } })
        : undefined,
    );
    await settle();
    await paste('link');
    expect(text(root, '.receive > p.muted')).toEqual([
      'The sender is still counting, so more is coming. You can start now: the rest follows.',
      'You received it before, in /old/place. The files there stay there; it starts again in the new folder.',
    ]);
    expect(text(root, '.where')).toEqual(['It goes to Downloads › Holiday photos Change…']);
    expect(text(root, '.note p')).toEqual(['1 file will have a slightly different name here than at the sender:']);
  });

  it.each(hostile)('keeps the name %j as text', async (name) => {
    const { root, paste } = showReceive((cmd) =>
      cmd === 'preview_link' ? seen({ name, entries: [{ ...row(name, 1), shown: name }] }) : undefined,
    );
    await settle();
    await paste('link');
    expect(root.querySelector('h1 bdi')?.textContent).toBe(name);
    expect(root.querySelectorAll('img, script')).toHaveLength(0);
  });
});
