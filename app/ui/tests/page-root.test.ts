import { describe, expect, it } from 'vitest';
import { click, deferred, linuxState, settle, showPage, text } from './render';

describe('the page root', () => {
  it('shows nothing in the main window until app_state answers, then the main window', async () => {
    const answer = deferred<unknown>();
    const { root } = await showPage(
      { replies: { coffers: [], received: [] } },
      { respond: (cmd) => (cmd === 'app_state' ? answer.promise : undefined) },
    );
    expect(root.innerHTML.replace(/<!---->/g, '')).toBe('');
    answer.resolve(linuxState);
    await settle();
    expect(root.querySelector('main.card.window')).not.toBeNull();
    expect(document.documentElement.dataset.platform).toBe('linux');
  });

  it('shows the error card for a failed app_state and keeps it', async () => {
    const { root } = await showPage({ errors: { app_state: new Error('The state store cannot be read.') } });
    expect(text(root, 'main.card > p.error')).toEqual(['The state store cannot be read.']);
    expect(document.documentElement.dataset.platform).toBeUndefined();
  });

  it.each([
    ['#about', 'about'],
    ['#about/x', 'about'],
    ['#quit', 'quit'],
    ['#stop/00ff', 'stop'],
  ])('shows the %s window at once, never the error card', async (fragment) => {
    const { root } = await showPage({ errors: { app_state: 'no' } }, { fragment });
    expect(root.querySelector('main.card')).not.toBeNull();
    expect(root.querySelector('p.error')).toBeNull();
  });

  it.each([
    [0, false],
    [null, false],
    [1, true],
  ])('move_keys %j shows the key step: %s', async (moveKeys, shown) => {
    const { root } = await showPage({
      replies: { app_state: { ...linuxState, move_keys: moveKeys }, coffers: [], received: [] },
    });
    expect(text(root, 'h1').includes('One last password')).toBe(shown);
  });

  it('says time or times as the count of keys asks', async () => {
    for (const [keys, word] of [
      [1, 'up to 1 time:'],
      [3, 'up to 3 times:'],
    ] as const) {
      const { root } = await showPage({ replies: { app_state: { ...linuxState, move_keys: keys } } });
      expect(text(root, 'p')[0]).toContain(word);
      root.remove();
    }
  });

  it('offers Not now only after a failed move, with the first letter in upper case, then goes on', async () => {
    let state: object = { ...linuxState, move_keys: 2 };
    let fail = true;
    const { root, shell } = await showPage(
      { replies: { coffers: [], received: [] } },
      {
        respond: (cmd, args) => {
          if (cmd === 'app_state') return state;
          if (cmd === 'move_keys') {
            if (fail && !args.later) throw new Error('the keychain is locked');
            state = { ...linuxState, explain_local_network: true };
            return null;
          }
          return undefined;
        },
      },
    );
    expect(text(root, '.actions button')).toEqual(['Continue']);
    click(root, 'button', 'Continue');
    await settle();
    expect(text(root, 'p.error')).toEqual(['The keychain is locked']);
    expect(text(root, '.actions button')).toEqual(['Not now', 'Try again']);
    fail = false;
    click(root, 'button', 'Not now');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'move_keys').map((c) => c.args.later)).toEqual([false, true]);
    expect(text(root, 'h1')).toEqual(['macOS will ask you a question']);
  });
});
