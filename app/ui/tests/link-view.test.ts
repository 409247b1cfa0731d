import { expect, it } from 'vitest';
import LinkView from '../src/LinkView.svelte';
import type { CofferView } from '../src/types';
import { click, deferred, settle, showPiece, text } from './render';

const view = (hasLink: boolean, preparing = false): CofferView => ({
  name: '<img src=x onerror=alert(1)>',
  entries: [],
  sharing: {
    state: 'on',
    message: null,
    has_link: hasLink,
    unreachable_outside: null,
    readers: 0,
    bytes_per_second: 0,
    preparing,
    relay_only: null,
    giving_way: false,
    local_network_declined: false,
  },
  own_folder: false,
  folder_there: true,
  folder: null,
  problem: null,
});
const props = { cofferId: 'c1', onBack: () => {}, onSeeWho: () => {} };

it('a late older answer does not take the ready link back', async () => {
  const answers: ReturnType<typeof deferred<CofferView>>[] = [];
  const { root, shell } = showPiece(LinkView, props, {}, (cmd) => {
    if (cmd !== 'coffer') return undefined;
    const answer = deferred<CofferView>();
    answers.push(answer);
    return answer.promise;
  });
  await settle();
  shell.emit('sharing-changed');
  await settle();
  answers[1]?.resolve(view(true));
  await settle();
  answers[0]?.resolve(view(false));
  await settle();
  expect(text(root, 'h1')).toEqual(['“\u2068<img src=x onerror=alert(1)>\u2069” is ready to send']);
  expect(root.querySelector('img')).toBeNull();
  expect(root.querySelector('[aria-label="The link, hidden"]')?.textContent).toBe('https://lumbrel.app/s/#•••');
});

it.each([
  [false, false, 'is getting ready…', true, []],
  [true, true, 'is ready to send', false, ['People with the link can start already: the rest follows by itself.']],
])('has_link %s, preparing %s', async (hasLink, preparing, heading, disabled, muted) => {
  const { root } = showPiece(LinkView, props, { replies: { coffer: view(hasLink, preparing) } });
  await settle();
  expect(text(root, 'h1')[0]?.endsWith(heading)).toBe(true);
  expect(root.querySelector<HTMLButtonElement>('button.primary')?.disabled).toBe(disabled);
  expect(text(root, 'p.muted')).toEqual(muted);
});

it('copies once and keeps saying so; a failure keeps "Copy link"', async () => {
  let fail = true;
  const { root } = showPiece(LinkView, props, { replies: { coffer: view(true) } }, (cmd) => {
    if (cmd === 'copy_link' && fail) throw 'The clipboard is not available.';
    return undefined;
  });
  await settle();
  click(root, 'button.primary');
  await settle();
  expect(text(root, 'button.primary')).toEqual(['Copy link']);
  expect(text(root, 'p.error')).toEqual(['The clipboard is not available.']);
  fail = false;
  click(root, 'button.primary');
  await settle();
  expect(text(root, 'button.primary')).toEqual(['Copied ✓']);
  expect(text(root, 'p.error')).toEqual([]);
});
