import { describe, expect, it } from 'vitest';
import { click, deferred, settle, showPage, text } from './render';

const coffer = (id: string, name: string, sharing = 'on', readers = 0, doing: string | null = null) => ({
  id,
  name,
  sharing,
  doing,
  readers,
});
const receivedItem = (id: string, name: string, state: string, waiting = false) => ({
  id,
  name,
  state,
  waiting,
  done: 0,
  total: 0,
  folder: '/home/ann/Downloads',
  paused: false,
  saved_as: { lines: [], files: 0, more: 0 },
  left_out: [],
  message: null,
  since_ms: null,
  local_network_declined: false,
});

describe('the main window', () => {
  it('welcomes while both lists are empty and lists what is sent and received', async () => {
    const { root } = await showPage({});
    expect(text(root, '.welcome h1')).toEqual(['Welcome to Lumbrel']);
    expect(text(root, '.verb .title')).toEqual(['Send', 'Receive']);
    expect(text(root, 'button.version')).toEqual(['Lumbrel 0.2.0']);

    const lists = {
      coffers: [coffer('a', 'Holiday', 'on', 3), coffer('b', 'Broken', 'failed'), coffer('c', 'Work', 'busy', 0, 'Renaming…')],
      received: [receivedItem('r', 'From Bo', 'stopped'), receivedItem('s', 'Music', 'up_to_date')],
    };
    const again = await showPage({ replies: lists });
    expect(again.root.querySelector('.welcome')).toBeNull();
    expect(text(again.root, 'h2')).toEqual(['You are sending', 'You received']);
    expect(text(again.root, '.row-button .state')).toEqual([
      '↑ 3 people are getting it now',
      '✕ Stopped: needs you',
      'Renaming…',
      '✕ Stopped: needs you',
      '✓ All here. New files come by themselves.',
    ]);
    const errorRows = [...again.root.querySelectorAll('.row-button .state')].map((el) => el.classList.contains('error'));
    expect(errorRows).toEqual([false, true, false, true, false]);
  });

  it('subscribes while shown and applies only the newest of overlapping loads', async () => {
    const first = deferred<unknown>();
    let calls = 0;
    const { root, shell } = await showPage(
      {},
      {
        respond: (cmd) => {
          if (cmd !== 'coffers') return undefined;
          calls += 1;
          if (calls === 2) return first.promise;
          if (calls === 3) return [coffer('new', 'Newest')];
          return undefined;
        },
      },
    );
    expect(shell.listening().sort()).toEqual(
      ['activity', 'coffers-changed', 'mount-changed', 'problems-changed', 'received-changed', 'sharing-changed', 'show'],
    );
    shell.emit('coffers-changed');
    shell.emit('coffers-changed');
    await settle();
    expect(text(root, '.row-button .name')).toEqual(['Newest']);
    first.resolve([coffer('old', 'Overtaken')]);
    await settle();
    expect(text(root, '.row-button .name')).toEqual(['Newest']);
  });

  it('follows the show event, and an empty id only loads', async () => {
    const { root, shell } = await showPage({ replies: { coffers: [coffer('a', 'Holiday')] } });
    const loads = () => shell.calls.filter((c) => c.cmd === 'coffers').length;
    const before = loads();
    shell.emit('show', { kind: 'sending', id: '' });
    await settle();
    expect(loads()).toBe(before + 1);
    expect(root.querySelector('.home')).not.toBeNull();
    shell.emit('show', { kind: 'sending', id: 'a' });
    await settle();
    expect(root.querySelector('.home')).toBeNull();
    expect(text(root, 'button.back')).toEqual(['‹ Back']);
    shell.emit('show', { kind: 'receive', id: null });
    await settle();
    expect(text(root, 'h1')).toEqual(['Paste the link you got']);
  });

  it('loads on activity only when a listed coffer has another number of readers', async () => {
    const { shell } = await showPage({ replies: { coffers: [coffer('a', 'Holiday', 'on', 1)] } });
    const loads = () => shell.calls.filter((c) => c.cmd === 'coffers').length;
    const before = loads();
    shell.emit('activity', { coffer_id: 'a', readers: 1 });
    shell.emit('activity', { coffer_id: 'zzz', readers: 4 });
    await settle();
    expect(loads()).toBe(before);
    shell.emit('activity', { coffer_id: 'a', readers: 2 });
    await settle();
    expect(loads()).toBe(before + 1);
  });

  it('goes home when the shown coffer is gone after a load', async () => {
    let list = [coffer('a', 'Holiday')];
    const { root, shell } = await showPage({}, { respond: (cmd) => (cmd === 'coffers' ? list : undefined) });
    click(root, '.row-button');
    expect(root.querySelector('.home')).toBeNull();
    list = [];
    shell.emit('coffers-changed');
    await settle();
    expect(root.querySelector('.home')).not.toBeNull();
  });

  it.each([
    ['an Error', new Error('The database is locked.'), 'The database is locked.'],
    ['a string', 'plain words', 'plain words'],
    ['an object with a message', { message: 'from an object' }, 'from an object'],
    ['another object', { code: 7 }, '{"code":7}'],
    ['a number', 42, '42'],
  ])('shows a failed load rejected with %s as text and keeps the lists', async (_, rejection, shown) => {
    let fail = false;
    const { root, shell } = await showPage(
      { replies: { coffers: [coffer('a', 'Holiday')] } },
      {
        respond: (cmd) => {
          if (cmd === 'received' && fail) throw rejection;
          return undefined;
        },
      },
    );
    fail = true;
    shell.emit('received-changed');
    await settle();
    expect(text(root, '.screen > p.error')).toEqual([shown]);
    expect(text(root, '.row-button .name')).toEqual(['Holiday']);
    fail = false;
    shell.emit('received-changed');
    await settle();
    expect(root.querySelector('.screen > p.error')).toBeNull();
  });

  it('shows the banner of a failed program problem in every view and none for other kinds', async () => {
    const { root, shell } = await showPage({
      replies: { app_problem: { kind: 'failed', message: 'Line one\nline two' } },
    });
    expect(text(root, '.app-problem[role="alert"] > span')).toEqual(['Line one line two']);
    click(root, 'button.verb', 'Receive');
    expect(root.querySelector('.app-problem')).not.toBeNull();
    click(root, '.app-problem button.close');
    expect(root.querySelector('.app-problem')).toBeNull();
    expect(shell.calls.some((c) => c.cmd === 'dismiss_app_problem')).toBe(true);

    const ejected = await showPage({ replies: { app_problem: { kind: 'ejected' } } });
    expect(ejected.root.querySelector('.app-problem')).toBeNull();
  });

  it.each([
    [{ on: true, told: false }, true],
    [{ on: true, told: true }, false],
    [{ on: false, told: false }, false],
  ])('start_at_login %j shows the notice: %s', async (reply, shown) => {
    const { root } = await showPage({ replies: { start_at_login: reply } });
    expect(root.querySelector('.login-notice[role="status"]') !== null).toBe(shown);
  });

  it('switches start at login from the notice and hides it on OK', async () => {
    const { root, shell } = await showPage({ replies: { start_at_login: { on: true, told: false } } });
    click(root, '.login-notice input[type="checkbox"]');
    await settle();
    click(root, '.login-notice button', 'OK');
    await settle();
    expect(root.querySelector('.login-notice')).toBeNull();
    const asked = shell.calls.filter((c) => c.cmd.startsWith('set_start') || c.cmd === 'start_at_login_told');
    expect(asked).toEqual([
      { cmd: 'set_start_at_login', args: { on: false } },
      { cmd: 'start_at_login_told', args: {} },
    ]);
  });

  it('leaves the version button away when the version cannot be read, and opens the about window', async () => {
    const without = await showPage({ version: null });
    expect(without.root.querySelector('button.version')).toBeNull();
    const { root, shell } = await showPage({});
    click(root, 'button.version');
    expect(shell.calls.at(-1)).toEqual({ cmd: 'open_about', args: {} });
  });

  it('keeps markup-laden and right-to-left names as text', async () => {
    const names = ['<img src=x onerror=alert(1)>', 'שלום עולם', '&amp; <b>bold</b>'];
    const { root } = await showPage({ replies: { coffers: names.map((name, i) => coffer(String(i), name)) } });
    expect(text(root, '.row-button .name')).toEqual(names);
    expect(root.querySelector('.row-button img, .row-button b')).toBeNull();
  });

  it('shows a received coffer or waiting link by its item, and the back button alone once it is gone', async () => {
    let list = [receivedItem('w', 'Waiting one', 'waiting_sender', true)];
    const { root, shell } = await showPage({}, { respond: (cmd) => (cmd === 'received' ? list : undefined) });
    click(root, '.row-button');
    expect(text(root, '.screen h1')).toEqual(['Waiting one']);
    list = [];
    shell.emit('received-changed');
    await settle();
    expect(root.querySelector('.home')).not.toBeNull();
  });
});
