import { describe, expect, it } from 'vitest';
import {
  folderTail,
  foldersAndFiles,
  formatFileCount,
  formatRate,
  formatSince,
  formatSize,
  quoted,
  receivedStateLine,
  sendingStateLine,
} from '../src/format';

describe('formatSize', () => {
  it.each([
    [0, '0 MB'],
    [1, '1 KB'],
    [400, '1 KB'],
    [1_499, '1 KB'],
    [1_500, '2 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [999_999_999, '1000 MB'],
    [1_500_000_000, '1.5 GB'],
    [2_000_000_000, '2 GB'],
    [1_999_999_999, '2.0 GB'],
    [12_345_678_901, '12.3 GB'],
    [1_050_000_000, '1.1 GB'],
  ])('%d bytes is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('formatRate', () => {
  it.each([
    [0, '0 KB/s'],
    [999_499, '999 KB/s'],
    [999_999, '1000 KB/s'],
    [1_000_000, '1.0 MB/s'],
    [12_340_000, '12.3 MB/s'],
    [1_050_000, '1.1 MB/s'],
  ])('%d B/s is %s', (rate, text) => expect(formatRate(rate)).toBe(text));
});

describe('formatFileCount', () => {
  it.each([
    [0, '0 files'],
    [1, '1 file'],
    [12345, '12345 files'],
  ])('%d is %s', (count, text) => expect(formatFileCount(count)).toBe(text));
});

describe('receivedStateLine', () => {
  it.each([
    ['downloading', 999, 1000, '↓ Downloading 99%'],
    ['downloading', 1000, 1000, '↓ Downloading 100%'],
    ['downloading', 5, 0, '↓ Downloading…'],
    ['getting_more', 0, 0, '✓ All here so far'],
    ['up_to_date', 0, 0, '✓ All here. New files come by themselves.'],
    ['waiting', 0, 0, '! Waiting'],
    ['paused', 0, 0, '⏸ Paused'],
    ['stopped', 0, 0, '✕ Stopped: needs you'],
    ['waiting_sender', 0, 0, '… Waiting for the sender'],
    ['wait_ended', 0, 0, '! The sender did not answer'],
    ['starting', 0, 0, 'Getting ready…'],
    ['', 0, 0, 'Getting ready…'],
  ])('%s %d/%d', (state, done, total, line) => expect(receivedStateLine({ state, done, total })).toBe(line));
});

it('a received coffer with files left unwritten is not all here', () =>
  expect(receivedStateLine({ state: 'downloading', done: 5, total: 10, message: '1 file was not written.' })).toBe(
    '! Not all here',
  ));

describe('sendingStateLine', () => {
  it.each([
    ['on', null, 1, '↑ Someone is getting it now'],
    ['on', null, 3, '↑ 3 people are getting it now'],
    ['on', null, 0, 'Nobody is getting it right now.'],
    ['starting', null, 0, 'Getting it ready…'],
    ['busy', 'Renaming…', 0, 'Renaming…'],
    ['busy', null, 0, 'Busy…'],
    ['failed', null, 0, '✕ Stopped: needs you'],
    ['off', null, 0, '⏸ Stopped by you'],
    ['whatever', null, 2, '⏸ Stopped by you'],
  ])('%s %s %d', (sharing, doing, readers, line) =>
    expect(sendingStateLine({ sharing, doing, readers })).toBe(line),
  );
});

describe('folderTail', () => {
  it.each([
    ['C:\\Users\\Ann\\Downloads\\Photos', 'Downloads › Photos'],
    ['D:\\', 'D:'],
    ['/home/ann/', 'home › ann'],
    ['', ''],
    ['/srv//shared\\mixed/deep', 'mixed › deep'],
  ])('%s', (path, tail) => expect(folderTail(path)).toBe(tail));
});

describe('foldersAndFiles', () => {
  const dir = { is_dir: true };
  const file = { is_dir: false };
  it.each([
    [[], '0 files'],
    [[dir, dir], '2 folders'],
    [[dir, file], '1 folder and 1 file'],
    [[file, file, dir, dir, dir], '3 folders and 2 files'],
    [[file], '1 file'],
  ])('%j', (entries, text) => expect(foldersAndFiles(entries)).toBe(text));
});

describe('formatSince', () => {
  it('gives the time of day for today and the day and month otherwise', () => {
    const now = new Date(2026, 9, 19, 12, 40).getTime();
    const today = formatSince(new Date(2026, 9, 19, 8, 5).getTime(), now);
    expect(today).toMatch(/^since /);
    expect(today).toMatch(/08.05/);
    const earlier = formatSince(new Date(2026, 9, 3, 8, 5).getTime(), now);
    expect(earlier).toMatch(/^since /);
    expect(earlier).toMatch(/3/);
    expect(earlier).toMatch(/Oct/);
  });
});

it('isolates a quoted name so it cannot reorder the sentence', () => {
  expect(quoted('אבג')).toBe('“\u2068אבג\u2069”');
});
