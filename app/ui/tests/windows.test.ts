import { expect, it } from 'vitest';
import { windowKind } from '../src/windows';

it.each([
  ['', { kind: 'main' }],
  ['#stop', { kind: 'main' }],
  ['#stop/', { kind: 'main' }],
  ['#stop/ab12', { kind: 'stop', cofferId: 'ab12' }],
  ['#stop/ab12/extra', { kind: 'stop', cofferId: 'ab12' }],
  ['#quit', { kind: 'quit' }],
  ['#still-open', { kind: 'still-open' }],
  ['#about', { kind: 'about' }],
  ['#about/x', { kind: 'about' }],
  ['#About', { kind: 'main' }],
  ['#send', { kind: 'main' }],
])('fragment %j', (fragment, kind) => expect(windowKind(fragment)).toEqual(kind));
