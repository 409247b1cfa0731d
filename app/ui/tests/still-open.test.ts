import { expect, it } from 'vitest';
import { click, settle, showPage, text } from './render';

it.each([
  [
    'linux',
    true,
    'An Ubuntu screen. The Lumbrel picture is on the left of the screen. A small Lumbrel icon is also at the top right.',
    ['Click here', 'Or here'],
    ['To open it again, click its picture on the left of the screen.', 'It is also at the top right, near the clock.'],
  ],
  [
    'linux',
    false,
    'Press the key with the Windows logo. All open windows appear. Click the Lumbrel window.',
    [],
    ['To open it again, press the key with the Windows logo ⊞, then click Lumbrel.'],
  ],
  [
    'windows',
    true,
    'The bottom of the screen in Windows. The Lumbrel picture is in the middle. A small Lumbrel icon is also near the clock, or under the ^ button.',
    ['Click here', 'Or here'],
    ['To open it again, click its picture at the bottom of the screen.', 'It is also near the clock. If you do not see it there, click ^.'],
  ],
  [
    'macos',
    true,
    'A Mac screen. The Lumbrel picture is at the bottom of the screen. A small Lumbrel icon is also at the top, near the clock.',
    ['Or here', 'Click here →'],
    ['To open it again, click its picture at the bottom of the screen.', 'It is also at the top of the screen, near the clock.'],
  ],
])('%s with tray %s', async (platform, tray, picture, callouts, said) => {
  const { root } = await showPage({ replies: { still_open_view: { platform, tray } } }, { fragment: '#still-open' });
  expect(root.querySelector('[role=img]')?.getAttribute('aria-label')).toBe(picture);
  expect(text(root, '.callout')).toEqual(callouts);
  expect(text(root, 'main > p:not(.muted)')).toEqual(said);
  expect(document.documentElement.dataset.platform).toBe(platform);
  expect(document.activeElement?.textContent).toBe('OK');
  // Every drawn icon has identifiers of its own.
  const ids = [...root.querySelectorAll('[id]')].map((el) => el.id);
  expect(new Set(ids).size).toBe(ids.length);
  expect(ids.every((id) => /^(app|tray)-icon-[a-z0-9]{7}$/.test(id))).toBe(true);
});

it('OK remembers then closes; failures keep the window', async () => {
  let fail = true;
  const { root, shell } = await showPage(
    { replies: { still_open_view: { platform: 'linux', tray: true } } },
    {
      fragment: '#still-open',
      respond: (cmd) => {
        if (fail && (cmd === 'still_open_ok' || cmd === 'open_dialog')) throw `${cmd} failed.`;
        return undefined;
      },
    },
  );
  click(root, 'button', 'OK');
  await settle();
  click(root, 'button', 'Quit Lumbrel');
  await settle();
  expect(text(root, 'p.error')).toEqual(['open_dialog failed.']);
  expect(shell.calls.some((c) => c.cmd === 'plugin:window|close')).toBe(false);
  fail = false;
  click(root, 'button', 'Quit Lumbrel');
  click(root, 'button', 'OK');
  await settle();
  expect(shell.calls.filter((c) => c.cmd === 'open_dialog').at(-1)?.args).toEqual({ quit: true, cofferId: null });
  expect(shell.calls.at(-1)?.cmd).toBe('plugin:window|close');
});

it('a failed view shows the sentence and no picture', async () => {
  const { root } = await showPage({ errors: { still_open_view: 'The setting cannot be read.' } }, { fragment: '#still-open' });
  expect(root.querySelector('[role=img]')).toBeNull();
  expect(text(root, 'p.error')).toEqual(['The setting cannot be read.']);
});
