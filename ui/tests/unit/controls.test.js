import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import Button from '../../src/components/Button.svelte';
import Icon from '../../src/components/Icon.svelte';
import SelectMenu from '../../src/components/SelectMenu.svelte';

afterEach(cleanup);

const text = (content) => createRawSnippet(() => ({ render: () => `<span>${content}</span>` }));

describe('Button', () => {
  test('with href it is a link that carries only its own attributes', async () => {
    const onclick = vi.fn((event) => event.preventDefault());
    const { container } = render(Button, { href: '#help', variant: 'ghost', class: 'wide', label: 'Help', id: 'help-link', onclick, children: text('Help') });
    const link = container.querySelector('a');
    expect(link.className).toMatch(/^zel-button ghost wide/);
    expect(link.getAttributeNames().sort()).toEqual(['aria-label', 'class', 'href', 'id']);
    expect(link.querySelector('.button-content').textContent).toBe('Help');
    await fireEvent.click(link);
    expect(onclick).toHaveBeenCalledOnce();
  });

  test.each([
    ['loading', { loading: true }],
    ['disabled', { disabled: true }],
  ])('with href and %s it is a disabled button, not a link', (_name, props) => {
    const { container } = render(Button, { href: '#help', children: text('Go'), ...props });
    expect(container.querySelector('a')).toBeNull();
    expect(container.querySelector('button').disabled).toBe(true);
  });

  test('a busy button keeps its content in place, hidden, and adds a spinner hidden from assistive technology', () => {
    const { container } = render(Button, { loading: true, variant: 'danger', children: text('Remove') });
    const button = container.querySelector('button');
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.className).toMatch(/^zel-button danger/);
    expect(button.querySelector('.button-content.pending').textContent).toBe('Remove');
    expect(button.querySelector('.busy').getAttribute('aria-hidden')).toBe('true');
  });

  test('an idle button is of type "button" unless told and calls its handler', async () => {
    const onclick = vi.fn();
    const { container } = render(Button, { onclick, children: text('Save') });
    const button = container.querySelector('button');
    expect([button.type, button.getAttribute('aria-busy'), button.querySelector('.busy')]).toEqual(['button', 'false', null]);
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledOnce();
  });

  // A disabled button with a reason stays pressable and reachable by Tab: it says why instead of acting.
  test.each([
    ['pressed', (button) => fireEvent.click(button)],
    ['reached by Tab', (button) => fireEvent.focus(button)],
  ])('a disabled button with a reason says it when %s, and does not act', async (_name, reach) => {
    const onclick = vi.fn();
    const { container } = render(Button, { disabled: true, type: 'submit', reason: 'Enter a subject first.', onclick, children: text('Send') });
    const button = container.querySelector('button');
    const said = container.querySelector('.button-reason');
    const shown = () => said.classList.contains('shown');
    expect([button.disabled, button.getAttribute('aria-disabled'), button.textContent.trim()]).toEqual([false, 'true', 'Send']);
    expect(button.getAttribute('aria-describedby')).toBe(said.id);
    expect(shown()).toBe(false);
    await reach(button);
    expect(said.textContent).toBe('Enter a subject first.');
    expect(shown()).toBe(true);
    expect(onclick).not.toHaveBeenCalled();
    await fireEvent.blur(button);
    expect(shown()).toBe(false);
  });

  // Pressed without taking the focus (as a pointer may press it), the reason goes at the next press or focus elsewhere,
  // and does not linger over a dialog or a page opened next; a press on the button itself keeps it.
  test.each([
    ['a press elsewhere', (_button, other) => fireEvent.pointerDown(other), false],
    ['the focus elsewhere', (_button, other) => fireEvent.focusIn(other), false],
    ['a press on the button itself', (button) => fireEvent.pointerDown(button.querySelector('.button-content')), true],
  ])('a reason shown by a press, then %s', async (_name, then, stays) => {
    const other = document.body.appendChild(document.createElement('input'));
    const { container } = render(Button, { disabled: true, reason: 'Open Dota 2 first.', children: text('Launch') });
    const button = container.querySelector('button');
    await fireEvent.click(button);
    expect(container.querySelector('.button-reason').classList.contains('shown')).toBe(true);
    await then(button, other);
    expect(container.querySelector('.button-reason').classList.contains('shown')).toBe(stays);
    other.remove();
  });

  test('a disabled button without a reason is disabled outright', () => {
    const { container } = render(Button, { disabled: true, children: text('Send') });
    expect([container.querySelector('button').disabled, container.querySelector('.button-reason')]).toEqual([true, null]);
  });
});

describe('Icon', () => {
  test('a labelled icon is an image with a title; an unlabelled one is hidden', () => {
    const labelled = render(Icon, { name: 'lock', label: 'Locked', size: 28 }).container.querySelector('svg');
    expect([labelled.getAttribute('role'), labelled.getAttribute('aria-label'), labelled.querySelector('title').textContent]).toEqual(['img', 'Locked', 'Locked']);
    expect([labelled.getAttribute('width'), labelled.getAttribute('height'), labelled.getAttribute('viewBox')]).toEqual(['28', '28', '0 0 24 24']);
    const plain = render(Icon, { name: 'lock' }).container.querySelector('svg');
    expect([plain.getAttribute('aria-hidden'), plain.getAttribute('role'), plain.querySelector('title')]).toEqual(['true', null, null]);
  });

  test('an unknown name draws the grid', () => {
    const drawn = (name) => render(Icon, { name }).container.querySelector('svg').innerHTML;
    for (const name of ['no-such-icon', 'constructor', 'toString', '__proto__', 'hasOwnProperty', '']) {
      expect(drawn(name), name).toBe(drawn('grid'));
    }
    expect(drawn('lock')).not.toBe(drawn('grid'));
  });
});

describe('SelectMenu', () => {
  const options = [
    { value: 'ru', label: 'Русский', disabled: true },
    { value: 'en', label: 'English' },
    { value: 'de', label: 'Deutsch' },
  ];

  function renderMenu(props) {
    const onchange = vi.fn();
    const view = render(SelectMenu, { label: 'Language', options, onchange, ...props });
    const trigger = view.container.querySelector('.select-trigger');
    const active = () => trigger.getAttribute('aria-activedescendant')?.replace(/.*-/, '');
    return { ...view, trigger, onchange, active };
  }

  test('a value that matches no option shows "—"; opening makes the first enabled row active and Home keeps it', async () => {
    const { trigger, active } = renderMenu({ value: 'fr' });
    expect(trigger.textContent.trim()).toBe('—');
    await fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(active()).toBe('1');
    await fireEvent.keyDown(trigger, { key: 'End' });
    expect(active()).toBe('2');
    await fireEvent.keyDown(trigger, { key: 'Home' });
    expect(active()).toBe('1');
    await fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    await fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(active()).toBe('1'); // wrapped past the disabled first row
  });

  test('with every option disabled it does not open', async () => {
    const { trigger } = renderMenu({ options: options.map((option) => ({ ...option, disabled: true })), value: 'en' });
    await fireEvent.click(trigger);
    await fireEvent.keyDown(trigger, { key: 'Enter' });
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
  });

  test('choosing a row reports a change through the hidden select; choosing the selected row reports nothing', async () => {
    const { container, trigger, onchange } = renderMenu({ value: 'en' });
    const row = (index) => container.querySelector(`[data-index="${index}"]`);
    await fireEvent.click(trigger);
    await fireEvent.click(row(1));
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    expect(onchange).not.toHaveBeenCalled();

    await fireEvent.click(trigger);
    await fireEvent.click(row(0));
    expect(onchange).not.toHaveBeenCalled(); // disabled row
    await fireEvent.click(row(2));
    expect(onchange).toHaveBeenCalledOnce();
    expect(onchange.mock.calls[0][0].target.value).toBe('de');
    expect(trigger.textContent.trim()).toBe('Deutsch');
    expect(container.querySelector('select').getAttribute('aria-hidden')).toBe('true');
  });

  test('an open list closes when a new value matches no option, or the menu is disabled', async () => {
    const { trigger, rerender } = renderMenu({ value: 'en' });
    await fireEvent.click(trigger);
    await rerender({ value: 'fr' });
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    await rerender({ disabled: true });
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
  });
});
