import { describe, expect, it } from 'vitest';
import { invoke, listenAll, onFileDrop } from '../src/bridge';
import { measure } from '../src/commands';
import { installMockShell } from './mock-shell.js';
import { deferred, settle } from './render';

describe('the bridge', () => {
  it('streams progress over a channel in order and ends with the reply', async () => {
    const shell = installMockShell(window, {}, (cmd, args) => {
      if (cmd !== 'measure') return undefined;
      shell.channel(args.soFar.$channel, { files: 500, bytes: 1 });
      shell.channel(args.soFar.$channel, { files: 1000, bytes: 2 });
      return { files: 1234, bytes: 3 };
    });
    const seen: number[] = [];
    const totals = await measure('/data', (soFar) => seen.push(soFar.files));
    expect(seen).toEqual([500, 1000]);
    expect(totals).toEqual({ files: 1234, bytes: 3 });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'measure', args: { path: '/data', soFar: { $channel: 1 } } });
  });

  it('releases subscriptions that were still pending when the component left', async () => {
    const listen = deferred<unknown>();
    const shell = installMockShell(window, {}, (cmd) => (cmd === 'plugin:event|listen' ? listen.promise : undefined));
    const release = listenAll([['coffers-changed', () => {}]]);
    release();
    listen.resolve(7);
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    expect(shell.calls[1]?.args).toEqual({ event: 'coffers-changed', eventId: 7 });
  });

  it('delivers events to their listener only and file drops to every drop handler until released', async () => {
    const shell = installMockShell(window, {});
    const got: unknown[] = [];
    const release = listenAll([['show', (m) => got.push(m.payload)]]);
    await settle();
    shell.emit('show', { kind: 'send', id: null });
    shell.emit('received-changed');
    const drops: unknown[] = [];
    const stop = onFileDrop((d) => drops.push(d));
    shell.drop({ type: 'drop', paths: ['/a'] });
    stop();
    shell.drop({ type: 'leave' });
    release();
    shell.emit('show', { kind: 'receive', id: null });
    expect(got).toEqual([{ kind: 'send', id: null }]);
    expect(drops).toEqual([{ type: 'drop', paths: ['/a'] }]);
  });

  it('passes a rejection through unchanged for the view to show', async () => {
    installMockShell(window, { errors: { coffers: 'plain words' } });
    await expect(invoke('coffers')).rejects.toBe('plain words');
    await expect(invoke('plugin:window|hide')).rejects.toThrow('not allowed');
  });
});
