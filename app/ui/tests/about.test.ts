import { describe, expect, it } from 'vitest';
import { click, settle, showPage, text } from './render';

const replies = (over: Record<string, unknown> = {}) => ({
  app_state: { platform: 'linux', explain_local_network: false, move_keys: null },
  about_view: { version: '0.2.0', copyright: '© 2026 the Lumbrel authors' },
  still_open_view: { platform: 'linux', tray: true },
  start_at_login: { on: true, told: true },
  receiver_name: { kind: 'linux', name: null },
  relays: { urls: [], off: false, label: 'no relay is set' },
  ...over,
});

describe('the about window', () => {
  it.each([
    ['linux', '© 2026 the Lumbrel authors', false],
    ['macos', '', true],
  ])('on %s', async (platform, copyright, macNote) => {
    const { root } = await showPage(
      {
        replies: replies({
          app_state: { platform, explain_local_network: false, move_keys: null },
          about_view: { version: '0.2.0', copyright },
        }),
      },
      { fragment: '#about' },
    );
    expect(text(root, 'h1')).toEqual(['Lumbrel']);
    expect(text(root, 'main > p.muted')[0]).toBe('Version 0.2.0');
    expect(text(root, 'footer p.small.muted')).toEqual(copyright ? [copyright] : []);
    expect(text(root, 'footer button.link')).toEqual(["Lumbrel's licence", 'Licences of the libraries in Lumbrel']);
    expect(text(root, 'p.small.muted').includes('macOS also lists it in System Settings → General → Login Items.')).toBe(macNote);
    expect(root.querySelector<HTMLInputElement>('label.login input')?.checked).toBe(true);
    expect(root.querySelector('.again [role=img]')?.getAttribute('style')).toContain('height: 150px');
    expect(text(root, '.seen p')).toEqual([`Senders see you as: a Linux PC. Change…`]);
    expect(text(root, '.relays p')).toEqual(['No relay is set. Change…']);
  });

  it('leaves out what did not answer', async () => {
    const { root } = await showPage(
      {
        replies: replies(),
        errors: { about_view: 'x', still_open_view: 'y', start_at_login: 'z', receiver_name: 'w', relays: 'v' },
      },
      { fragment: '#about' },
    );
    expect(root.querySelector('.again')).toBeNull();
    expect(root.querySelector('label.login')).toBeNull();
    expect(root.querySelector('.relays')).toBeNull();
    expect(text(root, 'p.error')).toEqual([]);
    expect(text(root, '.seen p')).toEqual(['Senders see you as: a computer. Change…']);
  });

  it('opens links and shows a failure until the next one', async () => {
    const { root, shell } = await showPage(
      { replies: replies(), errors: { open_about_link: 'cannot open it: no browser' } },
      { fragment: '#about' },
    );
    click(root, 'button', 'Privacy');
    await settle();
    expect(text(root, 'p.error')).toEqual(['cannot open it: no browser']);
    expect(shell.calls.find((c) => c.cmd === 'open_about_link')?.args).toEqual({ link: 'privacy' });
  });
});

describe('the receiver-name editor', () => {
  it('saves the typed name trimmed, and keeps the form on a refusal', async () => {
    let refuse = true;
    const { root, shell } = await showPage(
      { replies: replies({ receiver_name: { kind: 'windows', name: 'Studio' } }) },
      {
        fragment: '#about',
        respond: (cmd) => {
          if (cmd === 'set_receiver_name' && refuse) throw 'A name is at most 40 characters, with no invisible ones.';
          return undefined;
        },
      },
    );
    expect(text(root, '.seen p')).toEqual(['Senders see you as: Studio (Windows PC). Change…']);
    click(root, 'button', 'Change…');
    const field = root.querySelector<HTMLInputElement>('.seen input');
    expect(field?.value).toBe('Studio');
    expect(field?.maxLength).toBe(40);
    expect(document.activeElement).toBe(field);
    field!.value = '   ';
    field!.dispatchEvent(new Event('input'));
    click(root, 'button', 'Save');
    await settle();
    expect(text(root, '.seen p.error')).toEqual(['A name is at most 40 characters, with no invisible ones.']);
    expect(root.querySelector('.seen form')).not.toBeNull();
    refuse = false;
    click(root, 'button', 'Save');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'set_receiver_name').at(-1)?.args).toEqual({ name: '   ' });
    expect(text(root, '.seen p')).toEqual(['Senders see you as: a Windows PC. Change…']);
  });
});

describe('the relay list', () => {
  const a = 'https://relay.example.org:8443';
  const b = 'https://10.0.0.5:443/?pin=' + 'ab'.repeat(32);

  it('shows the relays the settings hold', async () => {
    for (const [settings, shown] of [
      [{ urls: [a, b], off: false, label: `relays: ${a}, ${b}` }, `Relays: ${a}, ${b}. Change…`],
      [{ urls: [a], off: true, label: 'no relay (local only)' }, 'No relay (local only). Change…'],
    ] as const) {
      const { root } = await showPage({ replies: replies({ relays: settings }) }, { fragment: '#about' });
      expect(text(root, '.relays p')).toEqual([shown]);
    }
  });

  it('saves one URL a line and relays off, and keeps the form on a refusal', async () => {
    let refuse = true;
    const { root, shell } = await showPage(
      { replies: replies({ relays: { urls: [a], off: false, label: `relays: ${a}` } }) },
      {
        fragment: '#about',
        respond: (cmd, args) => {
          if (cmd !== 'set_relays') return undefined;
          if (refuse) throw 'not a relay URL: relay.example.org (it must start with https://)';
          const urls = (args.urls as string[]).map((u) => u.trim()).filter((u) => u);
          return { urls, off: args.off, label: args.off ? 'no relay (local only)' : `relays: ${urls.join(', ')}` };
        },
      },
    );
    click(root, '.relays button', 'Change…');
    const field = root.querySelector<HTMLTextAreaElement>('.relays textarea');
    expect(field?.value).toBe(a);
    expect(document.activeElement).toBe(field);
    field!.value = `relay.example.org\n${b}`;
    field!.dispatchEvent(new Event('input'));
    click(root, '.relays button', 'Save');
    await settle();
    expect(text(root, '.relays p.error')).toEqual(['not a relay URL: relay.example.org (it must start with https://)']);
    expect(root.querySelector('.relays form')).not.toBeNull();
    refuse = false;
    field!.value = `${a}\n\n${b}\n`;
    field!.dispatchEvent(new Event('input'));
    click(root, '.relays button', 'Save');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'set_relays').at(-1)?.args).toEqual({ urls: [a, '', b, ''], off: false });
    expect(text(root, '.relays p')).toEqual([`Relays: ${a}, ${b}. Change…`]);

    // Relays off: the list stays as it was and cannot be typed in.
    click(root, '.relays button', 'Change…');
    const box = root.querySelector<HTMLInputElement>('.relays input[type=checkbox]');
    box!.checked = true;
    box!.dispatchEvent(new Event('change'));
    await settle();
    expect(root.querySelector<HTMLTextAreaElement>('.relays textarea')?.disabled).toBe(true);
    click(root, '.relays button', 'Save');
    await settle();
    expect(shell.calls.filter((c) => c.cmd === 'set_relays').at(-1)?.args).toEqual({ urls: [a, b], off: true });
    expect(text(root, '.relays p')).toEqual(['No relay (local only). Change…']);
  });
});
