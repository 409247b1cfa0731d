import { describe, expect, it } from 'vitest';
import { joinQuotedNames, leftOutPieces, moreNames, readerLabel, readerSentence, savedAsHeading, shortDate, shortTime } from '../src/names';
import type { ReaderRow } from '../src/types';

const q = (name: string) => `“\u2068${name}\u2069”`;
const flat = (items: { inside: string | null; shown: string }[]) =>
  leftOutPieces(items)
    .map((piece) => ('name' in piece ? piece.name : piece.text))
    .join('');

it.each([
  [[], ''],
  [['A'], q('A')],
  [['A', 'B'], `${q('A')} and ${q('B')}`],
  [['A', 'B', 'C'], `${q('A')}, ${q('B')} and ${q('C')}`],
])('joinQuotedNames %j', (names, text) => expect(joinQuotedNames(names)).toBe(text));

const top = (...names: string[]) => names.map((shown) => ({ inside: null, shown }));
const inF = (...names: string[]) => names.map((shown) => ({ inside: 'F', shown }));

it.each([
  [top('a'), 'a'],
  [top('a', 'b'), 'a and b'],
  [top('a', 'b', 'c'), 'a, b and c'],
  [inF('a', 'b', 'c', 'd'), 'a, b, c and 1 more (inside F)'],
  [inF('a', 'b', 'c', 'd', 'e', 'f'), 'a, b, c and 3 more (inside F)'],
  [[...top('a'), ...inF('b', 'c')], 'a; b and c (inside F)'],
  // Groups keep the order in which each folder first comes.
  [[{ inside: 'G', shown: 'x' }, { inside: null, shown: 'a' }, { inside: 'G', shown: 'y' }], 'x and y (inside G); a'],
])('LeftOutSummary %#', (items, text) => expect(flat(items)).toBe(text));

it('keeps every name and folder a piece of its own', () => {
  const pieces = leftOutPieces([{ inside: 'F<b>', shown: '<img src=x>' }]);
  expect(pieces).toEqual([{ name: '<img src=x>' }, { text: ' (inside ' }, { name: 'F<b>' }, { text: ')' }]);
});

it.each([
  [1, true, '1 file will have a slightly different name here than at the sender:'],
  [1, false, '1 file has a slightly different name here than at the sender:'],
  [7, true, '7 files will have slightly different names here than at the sender:'],
  [7, false, '7 files have slightly different names here than at the sender:'],
])('saved-as heading for %i files, coming %s', (files, coming, text) =>
  expect(savedAsHeading({ files }, coming)).toBe(text),
);

it.each([
  [1, '… and 1 more name (see the folder).'],
  [5, '… and 5 more names (see the folder).'],
])('more names %i', (more, text) => expect(moreNames(more)).toBe(text));

describe('readers', () => {
  const now = new Date(2026, 2, 10, 15, 0).getTime();
  const today = new Date(2026, 2, 10, 9, 5).getTime();
  const earlier = new Date(2026, 2, 3, 9, 5).getTime();
  const row = (over: Partial<ReaderRow>): ReaderRow => ({
    reader: 'a'.repeat(64),
    kind: 'windows',
    name: null,
    first_ms: earlier,
    received_ms: today,
    has: 'all',
    everything: true,
    percent: null,
    reason: null,
    ...over,
  });

  it('labels named, single unnamed and twin unnamed readers', () => {
    const named = row({ reader: '1', name: 'Ana' });
    const lone = row({ reader: '2', kind: 'linux' });
    const twinA = row({ reader: '3' });
    const twinB = row({ reader: '4' });
    const rows = [named, lone, twinA, twinB];
    expect(rows.map((r) => readerLabel(r, rows))).toEqual([
      { name: 'Ana', text: ' (Windows PC)' },
      { name: null, text: 'A Linux PC' },
      { name: null, text: `A Windows PC (since ${shortDate(earlier)})` },
      { name: null, text: `A Windows PC (since ${shortDate(earlier)})` },
    ]);
    expect(readerLabel(twinA, [twinA, named])).toEqual({ name: null, text: 'A Windows PC' });
  });

  it.each([
    [{ has: 'all' }, 'has all of it, up to date.'],
    [{ has: 'what_it_chose' }, 'has what it chose, up to date.'],
    [{ has: 'so_far' }, 'has everything so far; you are still reading your folder.'],
    [{ has: 'so_far', everything: false }, 'has what it chose so far; you are still reading your folder.'],
    [{ has: 'older' }, `had all of it at ${shortTime(today)}; not what changed since.`],
    [{ has: 'older', everything: false, received_ms: earlier }, `had what it chose on ${shortDate(earlier)}; not what changed since.`],
    [{ has: 'downloading' }, 'is downloading: 0%.'],
    [{ has: 'downloading', percent: 42 }, 'is downloading: 42%.'],
    [{ has: 'paused' }, 'paused it.'],
    [{ has: 'waiting', reason: 'no_room' }, 'is waiting: no room there.'],
    [{ has: 'waiting', reason: 'folder_missing' }, 'is waiting: its folder is not there.'],
    [{ has: 'waiting', reason: 'sender_away' }, 'was waiting for this computer.'],
    [{ has: 'waiting', reason: 'other' }, 'is waiting.'],
    [{ has: 'flying' }, ''],
  ] as [Partial<ReaderRow>, string][])('sentence %j', (over, text) => expect(readerSentence(row(over), now)).toBe(text));
});
