import { describe, expect, it } from 'vitest';
import { click, deferred, linuxState, settle, showPage, text } from './render';

const view = (over: Record<string, unknown> = {}) => ({
  sharing: true,
  readers: 0,
  name: null,
  shared: [],
  downloading: [],
  receiving: [],
  following: false,
  ...over,
});
const id = 'ab'.repeat(32);
const q = (name: string) => `“\u2068${name}\u2069”`;

describe('the stop confirmation', () => {
  it.each([
    [view({ name: 'Photos', readers: 2 }), 'Stop sending “Photos”?', ['Someone is getting it right now.']],
    [view({ name: '' }), 'Stop sending it?', []],
    [view(), 'Stop sending it?', []],
  ])('asks %#', async (answer, heading, bold) => {
    const { root, shell } = await showPage({ replies: { app_state: linuxState, confirm_view: answer } }, { fragment: `#stop/${id}` });
    expect(text(root, 'h1')).toEqual([heading]);
    expect(text(root, '.said b')).toEqual(bold);
    expect(document.documentElement.dataset.platform).toBe('linux');
    expect(shell.calls.find((c) => c.cmd === 'confirm_view')?.args).toEqual({ cofferId: id });
    click(root, 'button', 'Stop');
    await settle();
    expect(shell.calls.map((c) => c.cmd).slice(-2)).toEqual(['stop_sharing', 'plugin:window|close']);
  });

  it('shows a failed stop, waits while busy, then works again', async () => {
    const answer = deferred<unknown>();
    const { root, shell } = await showPage(
      { replies: { confirm_view: view({ name: 'A' }) } },
      { fragment: `#stop/${id}`, respond: (cmd) => (cmd === 'stop_sharing' ? answer.promise : undefined) },
    );
    click(root, 'button', 'Stop');
    expect(text(root, 'p.muted')).toEqual(['Stopping… please wait.']);
    expect([...root.querySelectorAll('button')].every((b) => b.disabled)).toBe(true);
    answer.resolve(Promise.reject('The coffer could not be stopped.'));
    await settle();
    expect(text(root, 'p.error')).toEqual(['The coffer could not be stopped.']);
    expect([...root.querySelectorAll('button')].some((b) => b.disabled)).toBe(false);
    expect(shell.calls.some((c) => c.cmd === 'plugin:window|close')).toBe(false);
    click(root, 'button', 'Keep sending');
    await settle();
    expect(shell.calls.at(-1)?.cmd).toBe('plugin:window|close');
  });

  it('a damaged address shows the program words and Close only', async () => {
    const { root, shell } = await showPage({ errors: { confirm_view: 'not a coffer id' } }, { fragment: '#stop/zz<>' });
    expect(text(root, 'main')).toEqual(['not a coffer id Close']);
    click(root, 'button', 'Close');
    await settle();
    expect(shell.calls.at(-1)?.cmd).toBe('plugin:window|close');
  });
});

describe('the quit confirmation', () => {
  it.each([
    [[], [], []],
    [['A', 'B'], [], [`Someone is getting ${q('A')} and ${q('B')} right now.`]],
    [[], ['N'], [`${q('N')} is still downloading.`]],
    [[], ['A', 'B'], [`${q('A')} and ${q('B')} are still downloading.`]],
    [[], ['A', 'B', 'C'], [`${q('A')}, ${q('B')} and ${q('C')} are still downloading.`]],
  ])('downloading %j, receiving %j', async (downloading, receiving, bold) => {
    const { root } = await showPage({ replies: { confirm_view: view({ downloading, receiving }) } }, { fragment: '#quit' });
    expect(text(root, 'h1')).toEqual(['Quit Lumbrel?']);
    expect(text(root, '.said p')[0]).toBe(
      'While it is closed, nothing is sent or received. It all goes on when Lumbrel opens again.',
    );
    expect(text(root, '.said b')).toEqual(bold);
    expect(document.activeElement?.textContent).toBe('Minimize instead');
  });

  it('keeps the login box with the program and follows its event', async () => {
    let on = false;
    const { root, shell } = await showPage(
      { replies: { confirm_view: view() }, errors: { set_start_at_login: 'That setting could not be saved.' } },
      { fragment: '#quit', respond: (cmd) => (cmd === 'start_at_login' ? { on, told: true } : undefined) },
    );
    const box = () => root.querySelector<HTMLInputElement>('label.login input');
    expect(box()?.checked).toBe(false);
    box()?.click();
    await settle();
    expect(text(root, 'p.error')).toEqual(['That setting could not be saved.']);
    expect(box()?.checked).toBe(false);
    on = true;
    shell.emit('start-at-login-changed');
    await settle();
    expect(box()?.checked).toBe(true);
  });

  it('quits and stays busy; minimize closes the window', async () => {
    const { root, shell } = await showPage(
      { replies: { confirm_view: view() } },
      { fragment: '#quit', respond: (cmd) => (cmd === 'quit' ? new Promise(() => {}) : undefined) },
    );
    click(root, 'button', 'Minimize instead');
    await settle();
    expect(shell.calls.map((c) => c.cmd).slice(-2)).toEqual(['minimize_main', 'plugin:window|close']);
    click(root, 'button.danger-outline');
    await settle();
    expect(text(root, 'p.muted')).toEqual(['Quitting… please wait.']);
    expect(root.querySelector<HTMLInputElement>('label.login input')?.disabled).toBe(true);
  });
});
